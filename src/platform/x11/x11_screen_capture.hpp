#pragma once
// Screen capture from the X server: the root window's pixels of one monitor,
// read with MIT-SHM (XShmGetImage) where the server offers shared memory with
// this process, else with a plain XGetImage.
//
// The capture keeps its own connection to the server, so it may run on any
// thread (the shortcut captures on the main thread, the start_capture command
// on a worker) without touching GDK's connection.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"

namespace kivo::platform::x11 {

// How an X image stores its pixels (from the XImage).
struct XPixelFormat {
  int bits_per_pixel = 32;
  bool msb_first = false;  // the image's byte order
  std::uint32_t red_mask = 0x00ff0000;
  std::uint32_t green_mask = 0x0000ff00;
  std::uint32_t blue_mask = 0x000000ff;
};

// Converts rows of an X image (stride bytes apart, which may exceed width ×
// bytes per pixel) into tightly packed RGBA with alpha 255. False for a format
// it cannot read (bits per pixel other than 16, 24 or 32, or an empty mask).
bool convert_to_rgba(const std::uint8_t* data, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, const XPixelFormat& format, std::uint8_t* out);

struct CaptureOptions {
  std::string display_name;  // empty: $DISPLAY
  bool use_shm = true;       // false: always XGetImage
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(CaptureOptions options = {});
  ~X11ScreenCapture() override;

  Result<CaptureMonitor> monitor_at(std::int32_t x, std::int32_t y) override;
  Result<RgbaImage> capture(const CaptureMonitor& monitor) override;
  Result<RgbaImage> capture_under_curtain(const CaptureMonitor& monitor, Tint tint) override;
  void lower_curtain() override;
  // Main thread: draws at most once a frame, the latest selection asked for.
  void draw_on_curtain(const std::optional<CurtainSelection>& selection) override;
  // Main thread: the curtain painted whole again (XCurtain::repaint).
  void repaint_curtain();

  // Whether a curtain is on the screen now (tests).
  bool curtain_up();
  // Copies the curtain's picture (undimmed) and its tint into a drawable of
  // another connection (a window's backdrop) at once; false when no curtain
  // is up. The caller's connection must be synced before the curtain may go.
  bool copy_curtain_picture(const std::function<void(unsigned long pixmap, Tint tint)>& copy);

  // Runs before each grab, on the grabbing thread: the shell makes sure the
  // server has carried out its own requests (windows just hidden) first.
  void set_before_grab(std::function<void()> hook) { before_grab_ = std::move(hook); }

  // Which method the last successful capture used (tests and timing).
  bool last_capture_used_shm() const { return last_used_shm_; }

 private:
  struct Connection;
  Result<Connection*> connection();
  // The pixels of a rectangle of a window or pixmap, converted to RGBA.
  Result<RgbaImage> read_pixels(Connection& conn, unsigned long source, std::int32_t x,
                                std::int32_t y, std::uint32_t width, std::uint32_t height);

  static int on_paint(void* self);
  void paint_curtain();

  CaptureOptions options_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  bool last_used_shm_ = false;
  std::function<void()> before_grab_;
  // Main thread: the selection to draw on the curtain, the timer that will
  // draw it, and when the last drawing was.
  std::optional<CurtainSelection> wanted_;
  unsigned paint_source_ = 0;
  std::int64_t last_paint_us_ = 0;
};

}  // namespace kivo::platform::x11
