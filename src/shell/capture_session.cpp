#include "shell/capture_session.hpp"

namespace kivo::shell {

CurrentImage current_image(const CaptureSession& session) {
  CurrentImage image;
  image.path = session.selection_path ? *session.selection_path : session.capture_path;
  if (session.selection_size) {
    image.width = session.selection_size->width;
    image.height = session.selection_size->height;
  } else {
    image.width = session.width;
    image.height = session.height;
  }
  return image;
}

std::expected<void, std::string> join_capture_encoder(CaptureSession& session) {
  if (!session.encoder) return {};
  CaptureEncoder encoder = std::move(*session.encoder);
  session.encoder.reset();
  return encoder.join();
}

}  // namespace kivo::shell
