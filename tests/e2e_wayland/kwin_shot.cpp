// The screen of a headless KWin for the end-to-end tests, as the program itself takes it:
//   kivo-e2e-kwin-shot X Y WIDTH HEIGHT SCALE
// writes a PNG of the logical rectangle at SCALE physical pixels a logical one (an output's
// own scale gives its native pixels) to stdout, through KWin's screenshot interface. KWin
// lets it in only when the session has installed its desktop file with the interface
// listed, as it does for the program.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/png_codec.hpp"
#include "platform/wayland/kwin_screenshot.hpp"

int main(int argc, char** argv) {
  using kivo::platform::wayland::OutputGeometry;
  if (argc != 6) {
    std::fprintf(stderr, "usage: kivo-e2e-kwin-shot X Y WIDTH HEIGHT SCALE\n");
    return 2;
  }
  const OutputGeometry area{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]),
                            std::atoi(argv[4]), std::atof(argv[5])};
  const OutputGeometry layout[] = {area};
  auto pictures =
      kivo::platform::wayland::take_kwin_pictures(layout, std::chrono::seconds(20), nullptr);
  if (!pictures) {
    std::fprintf(stderr, "%s\n", pictures.error().c_str());
    return 1;
  }
  auto png = kivo::image::encode_png(kivo::image::view_of(pictures->front()));
  if (!png) {
    std::fprintf(stderr, "%s\n", png.error().c_str());
    return 1;
  }
  for (std::size_t done = 0; done < png->size();) {
    const ssize_t n = write(1, png->data() + done, png->size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
