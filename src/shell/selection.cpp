/*
 * Turns a selection request into a cropped image, a PNG file written through an encoder, and a
 * visible toolbar. Under the capture lock, submit_selection_request maps the rectangle, takes the
 * pixels out of the session, crops them and starts the encoder, then records the result in the
 * session. The toolbar is shown after the lock is released. The input hold ends last, and only for
 * the flow read at the start, so a newer capture keeps its own.
 */
#include "shell/selection.hpp"

#include <cstring>
#include <iostream>

#include "image/png_codec.hpp"
#include "shell/capture_flow.hpp"
#include "shell/curtain_drag.hpp"
#include "shell/messages.hpp"
#include "shell/selection_mapping.hpp"
#include "shell/windows.hpp"
#include "support/fill_message.hpp"
#include "support/uuid.hpp"

namespace kivo::shell {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Copies the rectangle, which lies inside the capture, into its own image.
platform::RgbaImage crop(const std::vector<std::uint8_t>& pixels, std::uint32_t capture_width,
                         const CaptureRect& rect) {
  platform::RgbaImage out;
  out.width = rect.width;
  out.height = rect.height;
  out.pixels.resize(std::size_t{rect.width} * rect.height * 4);
  const std::size_t src_stride = std::size_t{capture_width} * 4;
  const std::size_t dst_stride = std::size_t{rect.width} * 4;
  // In a capture 100 pixels wide, a rectangle at left 10, top 5 starts at byte 5 * 400 + 40 =
  // 2040; if it is 20 wide, each row copies 80 bytes and the source moves on by 400.
  const std::uint8_t* src = pixels.data() + src_stride * rect.top + std::size_t{rect.left} * 4;
  std::uint8_t* dst = out.pixels.data();
  for (std::uint32_t row = 0; row < rect.height; ++row) {
    std::memcpy(dst, src, dst_stride);
    src += src_stride;
    dst += dst_stride;
  }
  return out;
}

}  // namespace

std::expected<void, std::string> save_capture_thread_body(const platform::RgbaImage& image,
                                                          const std::filesystem::path& path) {
  return image::write_png_file(path, image::view_of(image));
}

std::expected<void, std::string> submit_selection_request(platform::Shell& app, AppState& state,
                                                          const SelectionRequest& request) {
  if (!viewport_is_valid(request)) return failure(kCaptureViewportInvalid);
  // The input hold of the flow this selection ends; read before the capture
  // lock, never together with it.
  const CurtainDragFlow flow = current_curtain_drag_flow(state);
  {
    auto slot = state.capture_slot.lock();
    if (!slot) return failure(kCaptureLockBroken);
    std::optional<CaptureSession>& session = **slot;
    if (!session) return failure(kNoCurrentCapture);

    // Mapped before the pixels are taken out, so a rectangle refused here leaves the session
    // unchanged for another try.
    auto rect = map_selection(session->width, session->height, request);
    if (!rect) return std::unexpected(rect.error());

    if (!session->pixels) return failure(kCapturePixelsGone);
    // Shared with the capture file's writer, which may still be reading it.
    std::shared_ptr<const std::vector<std::uint8_t>> pixels = std::move(session->pixels);
    // crop copies rows without bounds checks and relies on this exact length, four bytes a pixel.
    // The product is taken in std::size_t so that it does not wrap at 32 bits.
    if (pixels->size() != std::size_t{session->width} * session->height * 4) {
      session->pixels = std::move(pixels);
      return failure(kCapturePixelsIncomplete);
    }
    platform::RgbaImage cut = crop(*pixels, session->width, *rect);

    const std::filesystem::path folder = session->capture_path.parent_path();
    if (folder.empty()) return failure(kCaptureCachePathInvalid);
    std::filesystem::path path = folder / selection_file_name(support::new_uuid_v4());

    // The closure owns the cropped image and its own copy of the path, so the writing needs
    // neither the session nor the capture lock.
    auto encoder = CaptureEncoder::start([image = std::move(cut), target = path]() {
      return save_capture_thread_body(image, target);
    });
    if (!encoder) {
      // Nothing was selected: the capture stays selectable.
      session->pixels = std::move(pixels);
      return std::unexpected(encoder.error());
    }
    // Recorded only once the encoder has started; a refused start leaves the session's earlier
    // selection fields as they were.
    session->selection_path = std::move(path);
    session->selection_size = SelectionSize{rect->width, rect->height};
    session->encoder = std::move(*encoder);
    // The move above emptied the session's own pointer, so a further request finds no pixels and
    // gets kCapturePixelsGone unless they are stored again.
    pixels.reset();
  }

  if (auto shown = show_toolbar_window(app); !shown) {
    std::cerr << support::fill_message(kFailedToShowCaptureToolbar, shown.error()) << std::endl;
    return std::unexpected(shown.error());
  }
  // The toolbar has the screen: the input goes back to the desktop.
  end_curtain_drag(app, flow);
  return {};
}

}  // namespace kivo::shell
