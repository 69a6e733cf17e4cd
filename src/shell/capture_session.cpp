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

std::expected<void, std::string> join_capture_writer(CaptureSession& session) {
  if (session.capture_writer) {
    CaptureEncoder writer = std::move(*session.capture_writer);
    session.capture_writer.reset();
    if (auto written = writer.join(); !written) session.capture_write_error = written.error();
  }
  if (session.capture_write_error) return std::unexpected(*session.capture_write_error);
  return {};
}

std::expected<void, std::string> join_capture_encoder(CaptureSession& session) {
  auto capture_written = join_capture_writer(session);
  if (session.encoder) {
    CaptureEncoder encoder = std::move(*session.encoder);
    session.encoder.reset();
    if (auto selection_written = encoder.join(); !selection_written) return selection_written;
    // The selection is what the pages work on from now on; the capture file
    // no longer matters to them.
    return {};
  }
  if (!session.selection_path) return capture_written;
  return {};
}

}  // namespace kivo::shell
