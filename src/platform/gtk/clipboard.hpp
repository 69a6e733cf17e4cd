#pragma once
// The CLIPBOARD selection through GTK. An image is offered as "image/png"
// (the PNG bytes) and "image/bmp" (a bitmap file: file header + the
// version-5 bitmap the program built); text as UTF-8 (UTF8_STRING,
// text/plain;charset=utf-8 and GTK's other text targets). Both are marked as
// storable so a clipboard manager keeps them after the program exits.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/main_queue.hpp"

namespace kivo::platform::gtk {

// A bitmap file: BITMAPFILEHEADER followed by the device-independent bitmap
// (header, optional masks and palette, pixels). Fails when the bitmap's own
// header is too short or claims more than it holds.
Result<std::vector<std::uint8_t>> bitmap_file_from_dib(std::span<const std::uint8_t> dib);

class GtkClipboardService final : public Clipboard {
 public:
  explicit GtkClipboardService(MainQueue& queue) : queue_(queue) {}

  Status set_text(const std::string& text) override;
  Status set_image(const ClipboardImage& image) override;

  // Main thread, at exit: hands the contents to a clipboard manager when the
  // desktop runs one (returns at once otherwise).
  void store_on_exit();

 private:
  Status set_text_now(const std::string& text);
  Status set_image_now(const ClipboardImage& image);

  MainQueue& queue_;
  bool owns_contents_ = false;
};

}  // namespace kivo::platform::gtk
