#pragma once
// The system clipboard. The program builds the image formats itself (PNG and
// a version-5 device-independent bitmap); the backend only offers them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace kivo::platform {

struct ClipboardImage {
  std::vector<std::uint8_t> png;     // a complete PNG file
  std::vector<std::uint8_t> dib_v5;  // BITMAPV5HEADER-layout header + pixels, no file header
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Empties the clipboard and places the text (UTF-8 here; the backend offers
  // it as the system's Unicode text).
  virtual Status set_text(const std::string& text) = 0;
  // Empties the clipboard and places the image, PNG first, then the bitmap.
  virtual Status set_image(const ClipboardImage& image) = 0;
};

}  // namespace kivo::platform
