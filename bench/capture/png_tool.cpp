// The helper of compare.sh: writes the benchmark's screen picture as raw
// RGBA, or encodes raw RGBA to PNG with the capture writer, so both encoders
// work on the same pixels.
//
//   kivo_capture_png_tool make-raw W H out.raw
//   kivo_capture_png_tool encode W H in.raw out.png

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "image/png_codec.hpp"
#include "screen_image.hpp"

namespace {

int usage() {
  std::cerr << "usage: kivo_capture_png_tool make-raw W H out.raw | encode W H in.raw out.png\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  const std::string mode = argv[1];
  const auto width = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const auto height = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  if (width == 0 || height == 0) return usage();

  if (mode == "make-raw" && argc == 5) {
    const kivo::platform::RgbaImage image = kivo::bench::make_screen_image(width, height);
    std::ofstream out(argv[4], std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.pixels.data()),
              static_cast<std::streamsize>(image.pixels.size()));
    return out ? 0 : 1;
  }
  if (mode == "encode" && argc == 6) {
    std::ifstream in(argv[4], std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(in.tellg());
    std::vector<std::uint8_t> pixels(size);
    in.seekg(0);
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(size));
    if (!in || pixels.size() != std::size_t{width} * height * 4) {
      std::cerr << "raw file is not " << width << "x" << height << " RGBA\n";
      return 1;
    }
    auto written = kivo::image::write_png_file(argv[5], {width, height, pixels.data()});
    if (!written) {
      std::cerr << written.error() << "\n";
      return 1;
    }
    return 0;
  }
  return usage();
}
