#include "platform/x11/x11_screen_capture.hpp"

#include <glib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/gtk/timing.hpp"
#include "platform/x11/messages.hpp"
#include "platform/x11/x11.hpp"
#include "platform/x11/x11_curtain.hpp"
#include "platform/x11/x11_error_trap.hpp"
#include "platform/x11/x11_monitors.hpp"

namespace kivo::platform::x11 {
namespace {

// Reads one pixel value of the given width in the image's byte order.
inline std::uint32_t load_pixel(const std::uint8_t* p, int bytes, bool msb_first) {
  std::uint32_t v = 0;
  if (msb_first) {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  } else {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  }
  return v;
}

// Scales a masked channel to 8 bits (a 5-bit channel of 16-bit colour too).
struct Channel {
  int shift = 0;
  int bits = 0;
  std::uint32_t mask = 0;
  explicit Channel(std::uint32_t m) : shift(std::countr_zero(m)), bits(std::popcount(m)), mask(m) {}
  std::uint8_t read(std::uint32_t pixel) const {
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
    const std::uint32_t max = (1u << bits) - 1;
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
  }
};

}  // namespace

bool convert_to_rgba(const std::uint8_t* data, std::size_t stride, std::uint32_t width,
                     std::uint32_t height, const XPixelFormat& format, std::uint8_t* out) {
  const int bpp = format.bits_per_pixel;
  if ((bpp != 16 && bpp != 24 && bpp != 32) || format.red_mask == 0 || format.green_mask == 0 ||
      format.blue_mask == 0) {
    return false;
  }
  const int bytes = bpp / 8;
  if (stride < std::size_t{width} * bytes) return false;
  if (bpp == 32 && !format.msb_first && format.red_mask == 0x00ff0000 &&
      format.green_mask == 0x0000ff00 && format.blue_mask == 0x000000ff) {
    // The common case: B, G, R, X in memory.
    for (std::uint32_t row = 0; row < height; ++row) {
      const std::uint8_t* src = data + row * stride;
      std::uint8_t* dst = out + std::size_t{row} * width * 4;
      for (std::uint32_t col = 0; col < width; ++col, src += 4, dst += 4) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
        dst[3] = 255;
      }
    }
    return true;
  }
  const Channel red(format.red_mask);
  const Channel green(format.green_mask);
  const Channel blue(format.blue_mask);
  for (std::uint32_t row = 0; row < height; ++row) {
    const std::uint8_t* src = data + row * stride;
    std::uint8_t* dst = out + std::size_t{row} * width * 4;
    for (std::uint32_t col = 0; col < width; ++col, src += bytes, dst += 4) {
      const std::uint32_t pixel = load_pixel(src, bytes, format.msb_first);
      dst[0] = red.read(pixel);
      dst[1] = green.read(pixel);
      dst[2] = blue.read(pixel);
      dst[3] = 255;
    }
  }
  return true;
}

struct X11ScreenCapture::Connection {
  Display* display = nullptr;
  bool shm_available = false;
  // One shared-memory strip of rows, kept between reads of the same width.
  XImage* shm_image = nullptr;
  XShmSegmentInfo shm_info{};
  bool shm_attached = false;
  std::unique_ptr<XCurtain> curtain;

  ~Connection() {
    curtain.reset();
    release_shm();
    if (display) XCloseDisplay(display);
  }

  void release_shm() {
    if (shm_attached) {
      XErrorTrap trap(display);
      XShmDetach(display, &shm_info);
      shm_attached = false;
    }
    if (shm_image) {
      shm_image->data = nullptr;  // the segment is not Xlib's to free
      XDestroyImage(shm_image);
      shm_image = nullptr;
    }
    if (shm_info.shmaddr && shm_info.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(shm_info.shmaddr);
    }
    shm_info = {};
  }

  // A shared-memory image of the size, or nullptr when shared memory does not
  // work with this server (a remote display, a refused attach).
  XImage* shm_image_of(std::uint32_t width, std::uint32_t height) {
    if (shm_image && static_cast<std::uint32_t>(shm_image->width) == width &&
        static_cast<std::uint32_t>(shm_image->height) == height) {
      return shm_image;
    }
    release_shm();
    const int screen = DefaultScreen(display);
    shm_image = XShmCreateImage(display, DefaultVisual(display, screen),
                                static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
                                nullptr, &shm_info, width, height);
    if (!shm_image) return nullptr;
    const std::size_t bytes = std::size_t(shm_image->bytes_per_line) * height;
    shm_info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_info.shmid < 0) {
      release_shm();
      return nullptr;
    }
    shm_info.shmaddr = static_cast<char*>(shmat(shm_info.shmid, nullptr, 0));
    if (shm_info.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_info.shmid, IPC_RMID, nullptr);
      shm_info.shmaddr = nullptr;
      release_shm();
      return nullptr;
    }
    shm_image->data = shm_info.shmaddr;
    shm_info.readOnly = False;
    {
      XErrorTrap trap(display);
      XShmAttach(display, &shm_info);
      shm_attached = !trap.check();
    }
    // Marked for removal at once: the segment goes away with its last user,
    // even if this process dies.
    shmctl(shm_info.shmid, IPC_RMID, nullptr);
    if (!shm_attached) {
      release_shm();
      return nullptr;
    }
    return shm_image;
  }
};

X11ScreenCapture::X11ScreenCapture(CaptureOptions options) : options_(std::move(options)) {}

X11ScreenCapture::~X11ScreenCapture() {
  if (paint_source_) g_source_remove(paint_source_);
}

Result<X11ScreenCapture::Connection*> X11ScreenCapture::connection() {
  if (connection_) return connection_.get();
  auto conn = std::make_unique<Connection>();
  conn->display =
      XOpenDisplay(options_.display_name.empty() ? nullptr : options_.display_name.c_str());
  if (!conn->display) return fail(std::string(kCannotOpenDisplay));
  conn->shm_available = options_.use_shm && XShmQueryExtension(conn->display);
  connection_ = std::move(conn);
  return connection_.get();
}

Result<CaptureMonitor> X11ScreenCapture::monitor_at(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(mutex_);
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  const auto monitors = list_monitors((*conn)->display);
  const auto index = gtk::monitor_index_at(monitors, x, y);
  if (!index) {
    return fail(fill(gtk::kNoMonitorAtPoint, {std::to_string(x), std::to_string(y)}));
  }
  const gtk::DesktopMonitor& m = monitors[*index];
  return CaptureMonitor{m.x, m.y, m.width, m.height, static_cast<std::uint32_t>(*index)};
}

namespace {

// A monitor the capture can read: inside the screen as it is now (a monitor
// plugged in or a mode raised since the connection was opened included), and
// not too large to count.
Status check_on_screen(Display* display, const CaptureMonitor& monitor) {
  const XScreenSize screen = current_screen_size(display);
  const std::int64_t screen_w = screen.width;
  const std::int64_t screen_h = screen.height;
  if (monitor.width == 0 || monitor.height == 0 || monitor.x < 0 || monitor.y < 0 ||
      monitor.x + std::int64_t{monitor.width} > screen_w ||
      monitor.y + std::int64_t{monitor.height} > screen_h ||
      std::uint64_t{monitor.width} * monitor.height > std::numeric_limits<std::uint32_t>::max()) {
    return fail(
        fill(kCaptureOutsideScreen, {std::to_string(monitor.width), std::to_string(monitor.height),
                                     std::to_string(monitor.x), std::to_string(monitor.y)}));
  }
  return ok();
}

}  // namespace

namespace {

// The pixel layout of an image the server handed over.
XPixelFormat format_of(Display* display, const XImage& image) {
  XPixelFormat format{image.bits_per_pixel, image.byte_order == MSBFirst,
                      static_cast<std::uint32_t>(image.red_mask),
                      static_cast<std::uint32_t>(image.green_mask),
                      static_cast<std::uint32_t>(image.blue_mask)};
  if (format.red_mask == 0 && format.green_mask == 0 && format.blue_mask == 0) {
    // A pixmap has no visual of its own; ours hold the root's pixels in the
    // root's layout.
    const Visual* visual = DefaultVisual(display, DefaultScreen(display));
    format.red_mask = static_cast<std::uint32_t>(visual->red_mask);
    format.green_mask = static_cast<std::uint32_t>(visual->green_mask);
    format.blue_mask = static_cast<std::uint32_t>(visual->blue_mask);
  }
  return format;
}

// Rows read through shared memory at a time: a few MiB, so the server fills
// a small segment that stays in memory from one strip to the next instead of
// a fresh screen-sized one, and it serves its other clients between strips.
std::uint32_t strip_rows(std::uint32_t width, std::uint32_t height) {
  constexpr std::size_t kStripBytes = std::size_t{4} << 20;
  const std::size_t row_bytes = std::max<std::size_t>(1, std::size_t{width} * 4);
  return static_cast<std::uint32_t>(
      std::clamp<std::size_t>(kStripBytes / row_bytes, 1, std::max<std::uint32_t>(1, height)));
}

}  // namespace

Result<RgbaImage> X11ScreenCapture::read_pixels(Connection& conn, Drawable source, std::int32_t x,
                                                std::int32_t y, std::uint32_t width,
                                                std::uint32_t height) {
  Display* display = conn.display;
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 4);
  const auto unsupported = [](const XImage& image) {
    return fail(fill(kCaptureUnsupportedVisual,
                     {std::to_string(image.bits_per_pixel), std::to_string(image.depth)}));
  };

  if (conn.shm_available) {
    const std::uint32_t rows = strip_rows(width, height);
    if (XImage* shm = conn.shm_image_of(width, rows)) {
      bool read_all = true;
      for (std::uint32_t top = 0; top < height && read_all; top += rows) {
        // The last strip may be shorter: the request reads the image's height.
        shm->height = static_cast<int>(std::min(rows, height - top));
        XErrorTrap trap(display);
        const Bool got =
            XShmGetImage(display, source, shm, x, y + static_cast<int>(top), AllPlanes);
        if (!got || trap.check()) {
          read_all = false;
          break;
        }
        if (!convert_to_rgba(reinterpret_cast<const std::uint8_t*>(shm->data),
                             static_cast<std::size_t>(shm->bytes_per_line), width,
                             static_cast<std::uint32_t>(shm->height), format_of(display, *shm),
                             out.pixels.data() + std::size_t{top} * width * 4)) {
          shm->height = static_cast<int>(rows);
          return unsupported(*shm);
        }
      }
      shm->height = static_cast<int>(rows);
      if (read_all) {
        last_used_shm_ = true;
        return out;
      }
    }
    // Shared memory does not work with this server: stay with XGetImage.
    conn.release_shm();
    conn.shm_available = false;
  }

  XErrorTrap trap(display);
  XImage* image = XGetImage(display, source, x, y, width, height, AllPlanes, ZPixmap);
  if (const auto error = trap.check()) {
    if (image) XDestroyImage(image);
    return fail(fill(kCaptureXError, {describe_x_error(display, *error)}));
  }
  if (!image) return fail(fill(kCaptureXError, {"no image"}));
  last_used_shm_ = false;
  const bool converted = convert_to_rgba(reinterpret_cast<const std::uint8_t*>(image->data),
                                         static_cast<std::size_t>(image->bytes_per_line), width,
                                         height, format_of(display, *image), out.pixels.data());
  if (!converted) {
    auto refused = unsupported(*image);
    XDestroyImage(image);
    return refused;
  }
  XDestroyImage(image);
  return out;
}

Result<RgbaImage> X11ScreenCapture::capture(const CaptureMonitor& monitor) {
  std::lock_guard lock(mutex_);
  gtk::TimingSpan span("capture");
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  Display* display = (*conn)->display;
  if (auto on_screen = check_on_screen(display, monitor); !on_screen) {
    return std::unexpected(on_screen.error());
  }
  if (before_grab_) before_grab_();
  auto image = read_pixels(**conn, RootWindow(display, DefaultScreen(display)), monitor.x,
                           monitor.y, monitor.width, monitor.height);
  span.note(std::to_string(monitor.width) + "x" + std::to_string(monitor.height) +
            (last_used_shm_ ? " shm" : " getimage"));
  return image;
}

Result<RgbaImage> X11ScreenCapture::capture_under_curtain(const CaptureMonitor& monitor,
                                                          Tint tint) {
  std::lock_guard lock(mutex_);
  gtk::TimingSpan span("capture");
  auto conn = connection();
  if (!conn) return std::unexpected(conn.error());
  Connection& c = **conn;
  if (auto on_screen = check_on_screen(c.display, monitor); !on_screen) {
    return std::unexpected(on_screen.error());
  }
  if (!c.curtain) c.curtain = std::make_unique<XCurtain>(c.display);
  c.curtain->lower();
  if (before_grab_) before_grab_();
  const Pixmap picture =
      c.curtain->raise(monitor.x, monitor.y, monitor.width, monitor.height, tint);
  Result<RgbaImage> image;
  if (picture) {
    gtk::trace_point("curtain-up",
                     std::to_string(monitor.width) + "x" + std::to_string(monitor.height));
    // The very picture the curtain shows, read back while it is on screen.
    image = read_pixels(c, picture, 0, 0, monitor.width, monitor.height);
    if (!image) c.curtain->lower();
  } else {
    // No curtain on this server (no RENDER): a plain capture.
    image = read_pixels(c, RootWindow(c.display, DefaultScreen(c.display)), monitor.x, monitor.y,
                        monitor.width, monitor.height);
  }
  // Between captures the shared segment would only hold a stale picture:
  // give its memory back.
  c.release_shm();
  span.note(std::to_string(monitor.width) + "x" + std::to_string(monitor.height) +
            (picture ? " curtain" : "") + (last_used_shm_ ? " shm" : " getimage"));
  return image;
}

void X11ScreenCapture::lower_curtain() {
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->curtain || !connection_->curtain->up()) return;
  connection_->curtain->lower();
  gtk::trace_point("curtain-down");
}

namespace {
// One drawing a frame at most: a burst of moves is drawn once, at its latest.
constexpr std::int64_t kFrameUs = 16000;
}  // namespace

void X11ScreenCapture::draw_on_curtain(const std::optional<CurtainSelection>& selection) {
  wanted_ = selection;
  if (paint_source_) return;
  const std::int64_t since = g_get_monotonic_time() - last_paint_us_;
  const std::int64_t wait_ms = since >= kFrameUs ? 0 : (kFrameUs - since + 999) / 1000;
  paint_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(wait_ms),
                                     &X11ScreenCapture::on_paint, this, nullptr);
}

int X11ScreenCapture::on_paint(void* data) {
  auto* self = static_cast<X11ScreenCapture*>(data);
  self->paint_source_ = 0;
  self->paint_curtain();
  return G_SOURCE_REMOVE;
}

void X11ScreenCapture::repaint_curtain() {
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->curtain || !connection_->curtain->up()) return;
  connection_->curtain->repaint();
}

void X11ScreenCapture::paint_curtain() {
  std::lock_guard lock(mutex_);
  last_paint_us_ = g_get_monotonic_time();
  if (!connection_ || !connection_->curtain || !connection_->curtain->up()) return;
  gtk::TimingSpan span("curtain-draw");
  connection_->curtain->draw_selection(wanted_);
}

bool X11ScreenCapture::copy_curtain_picture(
    const std::function<void(unsigned long pixmap, Tint tint)>& copy) {
  // Held across the copy: the picture cannot be freed while it is read.
  std::lock_guard lock(mutex_);
  if (!connection_ || !connection_->curtain || !connection_->curtain->picture()) return false;
  copy(connection_->curtain->picture(), connection_->curtain->tint());
  return true;
}

bool X11ScreenCapture::curtain_up() {
  std::lock_guard lock(mutex_);
  return connection_ && connection_->curtain && connection_->curtain->up();
}

}  // namespace kivo::platform::x11
