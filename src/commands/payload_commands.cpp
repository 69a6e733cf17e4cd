#include "commands/payload_commands.hpp"

#include "lib/capture_flow.hpp"
#include "lib/clipboard_image.hpp"
#include "lib/messages.hpp"
#include "lib/png_codec.hpp"
#include "support/unicode.hpp"

namespace kivo::commands {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The current image's path, once its writer has finished (under the capture lock).
std::expected<lib::CurrentImage, std::string> finished_current_image(lib::AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot) return failure(lib::kCaptureLockBroken);
  std::optional<lib::CaptureSession>& session = **slot;
  if (!session) return failure(lib::kNoCurrentCapture);
  if (auto joined = lib::join_capture_encoder(*session); !joined) {
    return std::unexpected(joined.error());
  }
  return lib::current_image(*session);
}

}  // namespace

std::expected<lib::CapturePayload, std::string> get_capture_payload(lib::AppState& state) {
  auto slot = state.capture_slot.lock();
  if (!slot) return failure(lib::kCaptureLockBroken);
  const std::optional<lib::CaptureSession>& session = **slot;
  if (!session) return failure(lib::kNoCurrentCapture);
  return lib::CapturePayload{lib::path_as_text(session->capture_path), session->width,
                             session->height};
}

std::expected<lib::ActionPanelPayload, std::string> get_action_panel_payload(
    lib::AppState& state, const std::string& mode) {
  auto image = finished_current_image(state);
  if (!image) return std::unexpected(image.error());
  return lib::ActionPanelPayload{lib::path_as_text(image->path), image->width, image->height, mode};
}

std::expected<void, std::string> copy_capture(platform::Shell& app, lib::AppState& state) {
  auto image = finished_current_image(state);
  if (!image) return std::unexpected(image.error());
  auto decoded = lib::read_png_file(image->path);
  if (!decoded) return std::unexpected(decoded.error());
  auto formats = lib::build_clipboard_image(lib::view_of(*decoded));
  if (!formats) return std::unexpected(formats.error());
  if (auto placed = app.clipboard().set_image(*formats); !placed) {
    return std::unexpected(placed.error());
  }
  lib::close_capture_flow(app);
  return {};
}

std::expected<void, std::string> copy_text(platform::Shell& app, const std::string& text) {
  if (support::trim_white_space(text).empty()) return failure(lib::kNoTextToCopy);
  return app.clipboard().set_text(text);
}

}  // namespace kivo::commands
