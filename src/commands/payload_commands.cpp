#include "commands/payload_commands.hpp"

#include "image/png_codec.hpp"
#include "shell/capture_flow.hpp"
#include "shell/clipboard_image.hpp"
#include "shell/messages.hpp"
#include "support/unicode.hpp"

namespace kivo::commands {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The current image's path, once its writer has finished (under the capture lock).
std::expected<shell::CurrentImage, std::string> finished_current_image(shell::AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot) return failure(shell::kCaptureLockBroken);
  std::optional<shell::CaptureSession>& session = **slot;
  if (!session) return failure(shell::kNoCurrentCapture);
  if (auto joined = shell::join_capture_encoder(*session); !joined) {
    return std::unexpected(joined.error());
  }
  return shell::current_image(*session);
}

}  // namespace

std::expected<shell::CapturePayload, std::string> get_capture_payload(shell::AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot) return failure(shell::kCaptureLockBroken);
  std::optional<shell::CaptureSession>& session = **slot;
  if (!session) return failure(shell::kNoCurrentCapture);
  // The page reads the file next: it must be complete. The page asks only
  // once it has loaded, by which time the writer has usually finished.
  if (auto written = shell::join_capture_writer(*session); !written) {
    return std::unexpected(written.error());
  }
  return shell::CapturePayload{shell::path_as_text(session->capture_path), session->width,
                               session->height};
}

std::expected<shell::ActionPanelPayload, std::string> get_action_panel_payload(
    shell::AppState& state, const std::string& mode) {
  auto image = finished_current_image(state);
  if (!image) return std::unexpected(image.error());
  return shell::ActionPanelPayload{shell::path_as_text(image->path), image->width, image->height,
                                   mode};
}

std::expected<void, std::string> copy_capture(platform::Shell& app, shell::AppState& state) {
  auto image = finished_current_image(state);
  if (!image) return std::unexpected(image.error());
  auto decoded = image::read_png_file(image->path);
  if (!decoded) return std::unexpected(decoded.error());
  auto formats = shell::build_clipboard_image(image::view_of(*decoded));
  if (!formats) return std::unexpected(formats.error());
  if (auto placed = app.clipboard().set_image(*formats); !placed) {
    return std::unexpected(placed.error());
  }
  shell::close_capture_flow(app);
  return {};
}

std::expected<void, std::string> copy_text(platform::Shell& app, const std::string& text) {
  if (support::trim_white_space(text).empty()) return failure(shell::kNoTextToCopy);
  return app.clipboard().set_text(text);
}

}  // namespace kivo::commands
