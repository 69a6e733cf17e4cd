/*
 * Captures the outputs of a layout straight from the compositor through wlr-screencopy, on a
 * Wayland connection opened for this one capture. take_screencopy_pictures binds the globals,
 * learns each output's logical rectangle, matches it to the layout and requests a frame per entry.
 * The listeners fill in Output and Frame records while pump dispatches events, and start_copy
 * supplies the shared memory from within a listener. Once all frames are over, picture_of_frame
 * converts each to upright RGBA, and keep_as_cairo_image may then take over the memory. Connection
 * owns all protocol objects and ends them in a fixed order, so each early return cleans up the
 * same way.
 */
#include "platform/wayland/screencopy.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gtk/timing.hpp"
#include "platform/wayland/messages.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace kivo::platform::wayland {
namespace {

// Padded to eight digits, so 1 becomes "0x00000001".
std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Where the picture's pixel (x, y) lies in the buffer. The compositor drew
// the buffer as the picture turned by the output's transform (the turns
// counter-clockwise, a flip about the vertical axis first); w and h are the
// picture's size.
struct Place {
  std::uint32_t x;
  std::uint32_t y;
};
// For the quarter turns the buffer is h wide and w tall. With a 3 by 2 picture and TRANSFORM_90,
// picture pixel (0, 0) lies at (0, 2) in the buffer and (2, 1) at (1, 0). Inputs within the
// picture give a place within the buffer.
Place place_in_buffer(std::uint32_t transform, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                      std::uint32_t h) {
  switch (transform) {
    case WL_OUTPUT_TRANSFORM_90:
      return {y, w - 1 - x};
    case WL_OUTPUT_TRANSFORM_180:
      return {w - 1 - x, h - 1 - y};
    case WL_OUTPUT_TRANSFORM_270:
      return {h - 1 - y, x};
    case WL_OUTPUT_TRANSFORM_FLIPPED:
      return {w - 1 - x, y};
    case WL_OUTPUT_TRANSFORM_FLIPPED_90:
      return {y, x};
    case WL_OUTPUT_TRANSFORM_FLIPPED_180:
      return {x, h - 1 - y};
    case WL_OUTPUT_TRANSFORM_FLIPPED_270:
      return {h - 1 - y, w - 1 - x};
    default:
      return {x, y};
  }
}

// A unique owner of each protocol object, destroyed the way its interface wants.
template <typename T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Destroy(p);
  }
};
template <typename T, void (*Destroy)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Destroy>>;

// The release request exists only from version 3 of wl_output; on an older object, sending it
// would be a protocol error, so there only the client's side is freed.
void release_output(wl_output* o) {
  if (wl_output_get_version(o) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
    wl_output_release(o);
  } else {
    wl_output_destroy(o);
  }
}

struct Output {
  // The registry's name for the output, which global_removed compares to find the entry to drop.
  std::uint32_t global = 0;
  Owned<wl_output, release_output> output;
  Owned<zxdg_output_v1, zxdg_output_v1_destroy> xdg;
  // The logical rectangle from xdg-output, not the mode in pixels; it is what the layout is
  // matched against.
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
};

struct Frame {
  Owned<zwlr_screencopy_frame_v1, zwlr_screencopy_frame_v1_destroy> frame;
  Owned<wl_buffer, wl_buffer_destroy> buffer;
  // The mapping made by start_copy. The frame owns it until keep_as_cairo_image takes it and sets
  // this to null.
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool shm_offered = false;
  bool y_invert = false;
  bool copying = false;
  bool ready = false;
  bool failed = false;
  std::string error;
  // Borrowed from the Connection, which drops its frames before its wl_shm.
  wl_shm* shm = nullptr;
  std::uint32_t version = 1;
  std::uint32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;  // the output's, when asked

  // The buffer goes before the memory under it is unmapped. A null `data` means that nothing was
  // mapped or that a cairo image has it now.
  ~Frame() {
    buffer.reset();
    if (data) munmap(data, size);
  }
  bool over() const { return ready || failed; }
};

struct Connection {
  wl_display* display = nullptr;
  Owned<wl_registry, wl_registry_destroy> registry;
  Owned<wl_shm, wl_shm_destroy> shm;
  Owned<zwlr_screencopy_manager_v1, zwlr_screencopy_manager_v1_destroy> manager;
  Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> xdg_manager;
  std::vector<std::unique_ptr<Output>> outputs;
  std::vector<std::unique_ptr<Frame>> frames;

  // The display is a raw pointer closed here, while members are destroyed only after this body.
  // Without the explicit resets the protocol objects would be destroyed after their connection was
  // gone. Children go before the managers they came from.
  ~Connection() {
    frames.clear();
    outputs.clear();
    xdg_manager.reset();
    manager.reset();
    shm.reset();
    registry.reset();
    if (display) wl_display_disconnect(display);
  }
};

// The empty handlers are needed: libwayland aborts the program when an event arrives for a
// listener entry that is null.
void noop_output_mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
void noop_output_done(void*, wl_output*) {}
void noop_output_scale(void*, wl_output*, std::int32_t) {}
void output_geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                     std::int32_t, const char*, const char*, std::int32_t transform) {
  static_cast<Output*>(data)->transform = transform;
}
void noop_output_text(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener{
    .geometry = output_geometry,
    .mode = noop_output_mode,
    .done = noop_output_done,
    .scale = noop_output_scale,
    .name = noop_output_text,
    .description = noop_output_text,
};

void xdg_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}
void xdg_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* o = static_cast<Output*>(data);
  o->width = width;
  o->height = height;
}
void xdg_done(void*, zxdg_output_v1*) {}
void xdg_text(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{
    .logical_position = xdg_position,
    .logical_size = xdg_size,
    .done = xdg_done,
    .name = xdg_text,
    .description = xdg_text,
};

// Runs for each global the compositor announces. Versions are capped at 3, so no event newer than
// the listeners here provide for can arrive, and a compositor offering less is bound at what it
// has.
void global_added(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                  std::uint32_t version) {
  auto& c = *static_cast<Connection*>(data);
  const std::string_view kind = interface;
  if (kind == wl_shm_interface.name) {
    c.shm.reset(static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
  } else if (kind == zwlr_screencopy_manager_v1_interface.name) {
    c.manager.reset(static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u))));
  } else if (kind == zxdg_output_manager_v1_interface.name) {
    c.xdg_manager.reset(static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, name, &zxdg_output_manager_v1_interface, std::min(version, 3u))));
  } else if (kind == wl_output_interface.name) {
    auto output = std::make_unique<Output>();
    output->global = name;
    output->output.reset(static_cast<wl_output*>(
        wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 3u))));
    // The listener keeps the Output's address. That address stays valid when the vector grows,
    // since the vector holds pointers and only those move.
    wl_output_add_listener(output->output.get(), &kOutputListener, output.get());
    c.outputs.push_back(std::move(output));
  }
}
void global_removed(void* data, wl_registry*, std::uint32_t name) {
  auto& c = *static_cast<Connection*>(data);
  std::erase_if(c.outputs, [&](const auto& o) { return o->global == name; });
}
const wl_registry_listener kRegistryListener{.global = global_added,
                                             .global_remove = global_removed};

// Shared memory of the frame's size, and the copy asked for.
void start_copy(Frame& f) {
  // A copy may be asked for once per frame, and the `copying` mark stays set even when the setup
  // below fails.
  if (f.copying || f.over()) return;
  f.copying = true;
  // A usable offer has a size and at least four bytes per pixel in each row. The format itself is
  // judged later, in picture_of_frame.
  if (!f.shm_offered || f.width == 0 || f.height == 0 || f.stride < f.width * 4) {
    f.failed = true;
    f.error = std::string(kScreencopyFailed);
    return;
  }
  f.size = std::size_t{f.stride} * f.height;
  const int fd = memfd_create("kivo-screencopy", MFD_CLOEXEC);
  // A new memfd is empty, so it is given its size before it is mapped; touching pages past its end
  // would raise SIGBUS.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(f.size)) != 0) {
    f.failed = true;
    // The message is built before close, which could overwrite errno.
    f.error = fill(kScreencopyNoBuffer, {std::strerror(errno)});
    if (fd >= 0) close(fd);
    return;
  }
  void* data = mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    f.failed = true;
    f.error = fill(kScreencopyNoBuffer, {std::strerror(errno)});
    close(fd);
    return;
  }
  f.data = static_cast<std::uint8_t*>(data);
  wl_shm_pool* pool = wl_shm_create_pool(f.shm, fd, static_cast<std::int32_t>(f.size));
  f.buffer.reset(wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(f.width),
                                           static_cast<std::int32_t>(f.height),
                                           static_cast<std::int32_t>(f.stride), f.format));
  // Neither the pool nor the descriptor is needed any longer: the buffer keeps the pool's memory
  // alive in the compositor, and the mapping here outlives the descriptor.
  wl_shm_pool_destroy(pool);
  close(fd);
  zwlr_screencopy_frame_v1_copy(f.frame.get(), f.buffer.get());
}

void frame_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                  std::uint32_t height, std::uint32_t stride) {
  auto& f = *static_cast<Frame*>(data);
  f.format = format;
  f.width = width;
  f.height = height;
  f.stride = stride;
  f.shm_offered = true;
  // Before version 3 this is the only buffer offered, and no list's end is told.
  if (f.version < 3) start_copy(f);
}
void frame_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Frame*>(data)->y_invert = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}
void frame_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                 std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void frame_failed(void* data, zwlr_screencopy_frame_v1*) {
  auto& f = *static_cast<Frame*>(data);
  f.failed = true;
  f.error = std::string(kScreencopyFailed);
}
void frame_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                  std::uint32_t) {}
// Only shared memory is used, so offers of a dmabuf are ignored.
void frame_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
// From version 3 on, this event ends the list of offered buffers, and the copy starts here rather
// than in frame_buffer.
void frame_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  start_copy(*static_cast<Frame*>(data));
}
const zwlr_screencopy_frame_v1_listener kFrameListener{
    .buffer = frame_buffer,
    .flags = frame_flags,
    .ready = frame_ready,
    .failed = frame_failed,
    .damage = frame_damage,
    .linux_dmabuf = frame_dmabuf,
    .buffer_done = frame_buffer_done,
};

// kTimedOut is silence for the `quiet` span, kTooLong is the fixed deadline passed although the
// compositor may still be talking, and kBroken is a failed connection.
enum class Pumped { kDone, kTimedOut, kTooLong, kCancelled, kBroken };

// How long the copies are waited for: while the compositor is heard from, but
// never past `until`, so that a compositor that answers without ever giving
// the frames does not keep the input held behind clear curtains.
struct Patience {
  // Counted afresh whenever events are read, whereas `until` is set once and shared by all the
  // waits of a capture.
  std::chrono::milliseconds quiet;
  std::chrono::steady_clock::time_point until;
};

// A sync asked of the compositor while its answers are awaited: its answer
// shows the compositor alive.
void on_ping(void* data, wl_callback* callback, std::uint32_t) {
  wl_callback_destroy(callback);
  *static_cast<wl_callback**>(data) = nullptr;
}
constexpr wl_callback_listener kPingListener{.done = on_ping};

// Dispatches the connection's events until `done`, the cancellation, the
// compositor has said nothing for `quiet`, or `until` has passed. A compositor on a loaded machine
// answers late but answers, and the portal would ask the same compositor for
// the same pixels: it is waited for as long as it is heard from. Meanwhile a
// sync now and then asks it for a sign of life.
Pumped pump(wl_display* display, Patience patience, GCancellable* cancel,
            const std::function<bool()>& done) {
  using Clock = std::chrono::steady_clock;
  const auto quiet = patience.quiet;
  // Four pings fit into the allowed silence: with `quiet` at 2000 ms one is due every 500 ms. The
  // lower bound matters when `quiet` is under 4 ms and the division gives zero.
  const auto ping_every = std::max(quiet / 4, std::chrono::milliseconds(1));
  // Lets a cancellation from another thread wake the poll. GLib requires a successful get_fd to be
  // matched by the release at the end.
  const int cancel_fd = cancel ? g_cancellable_get_fd(cancel) : -1;
  auto heard = Clock::now();
  auto pinged = heard;
  wl_callback* ping = nullptr;
  Pumped result = Pumped::kDone;
  while (true) {
    // Events already queued are handled first, so `done` sees their effect before cancellation or
    // a deadline is considered. The listeners run here, and start_copy with them.
    if (wl_display_dispatch_pending(display) < 0) {
      result = Pumped::kBroken;
      break;
    }
    if (done()) break;
    if (cancel && g_cancellable_is_cancelled(cancel)) {
      result = Pumped::kCancelled;
      break;
    }
    const auto now = Clock::now();
    if (!ping && now - pinged >= ping_every) {
      ping = wl_display_sync(display);
      wl_callback_add_listener(ping, &kPingListener, &ping);
      pinged = now;
    }
    // Fails while events are still queued, and then the loop goes back to dispatch them. After it
    // succeeds, each path must either read or cancel the read, or libwayland's count of readers
    // would be wrong.
    if (wl_display_prepare_read(display) != 0) continue;
    // EAGAIN only means that the socket is full for now; other errors end the wait.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      result = Pumped::kBroken;
      break;
    }
    // Rounded up, so that 0.4 ms left counts as 1 ms instead of ending the wait early or polling
    // with zero.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(patience.until - now);
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      result = Pumped::kTooLong;
      break;
    }
    // `left` is positive by now, so a value of zero or less can only come from the silence limit,
    // which is why it is reported as kTimedOut.
    const auto silent =
        std::min(left, std::chrono::ceil<std::chrono::milliseconds>(heard + quiet - now));
    if (silent.count() <= 0) {
      wl_display_cancel_read(display);
      result = Pumped::kTimedOut;
      break;
    }
    const auto next_ping = std::chrono::ceil<std::chrono::milliseconds>(pinged + ping_every - now);
    // With a ping under way there is nothing to do before the silence runs out. Otherwise the poll
    // also ends when the next ping is due: with 900 ms of silence left and a ping due in 150 ms,
    // it waits 150 ms.
    const auto wait =
        ping ? silent : std::min(silent, std::max(next_ping, std::chrono::milliseconds(1)));
    pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = poll(fds, cancel_fd >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
      if (wl_display_read_events(display) < 0) {
        result = Pumped::kBroken;
        break;
      }
      // Anything read counts as a sign of life, a ping's answer included.
      heard = Clock::now();
    } else {
      // Reached on a poll time-out, an interrupted poll or a cancellation alone; the loop's checks
      // then decide what happens.
      wl_display_cancel_read(display);
    }
  }
  // An unanswered ping holds the address of a local variable, so it must go before this function
  // returns.
  if (ping) wl_callback_destroy(ping);
  if (cancel_fd >= 0) g_cancellable_release_fd(cancel);
  return result;
}

// Every request so far answered.
Pumped round_trip(wl_display* display, Patience patience, GCancellable* cancel) {
  // A sync is answered after all the requests sent before it, so its answer proves that theirs
  // have come. Going through pump rather than wl_display_roundtrip keeps the wait bounded and
  // cancellable.
  bool answered = false;
  wl_callback* sync = wl_display_sync(display);
  static const wl_callback_listener kListener{
      .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(sync, &kListener, &answered);
  const Pumped result = pump(display, patience, cancel, [&] { return answered; });
  // Destroyed whatever the result, because its listener points at `answered` on this stack frame.
  wl_callback_destroy(sync);
  return result;
}

std::unexpected<std::string> failure(Pumped how, wl_display* display, Patience patience) {
  switch (how) {
    case Pumped::kCancelled:
      return fail(std::string(kCaptureCancelled));
    case Pumped::kTimedOut:
      return fail(fill(kScreencopyNoAnswer, {std::to_string(patience.quiet.count())}));
    case Pumped::kTooLong:
      return fail(fill(kScreencopyTooLong, {std::to_string(kScreencopyLongest.count())}));
    default:
      return fail(fill(kScreencopyLost, {std::strerror(wl_display_get_error(display))}));
  }
}

}  // namespace

namespace {

// One row of 32-bit pixels, each word turned by `turn`.
template <typename Turn>
void put_row(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t width, Turn turn) {
  for (std::uint32_t x = 0; x < width; ++x) {
    // Copied through a word with memcpy because the byte pointers need not be aligned for 32-bit
    // access; compilers make a plain load and store of it.
    std::uint32_t word;
    std::memcpy(&word, src + std::size_t{x} * 4, 4);
    word = turn(word);
    std::memcpy(dst + std::size_t{x} * 4, &word, 4);
  }
}

}  // namespace

// Checks format, transform and size before reading any pixel, then writes an upright, opaque RGBA
// picture without padding between its rows.
Result<RgbaImage> picture_of_frame(const ScreencopyFrame& frame) {
  bool bgra = false;  // little-endian ARGB: bytes B, G, R, A
  switch (frame.format) {
    case kShmArgb8888:
    case kShmXrgb8888:
      bgra = true;
      break;
    case kShmAbgr8888:
    case kShmXbgr8888:
      break;
    default:
      return fail(fill(kScreencopyFormat, {hex(frame.format)}));
  }
  if (frame.transform > WL_OUTPUT_TRANSFORM_FLIPPED_270) {
    return fail(fill(kScreencopyTransform, {std::to_string(frame.transform)}));
  }
  // The last row needs only its pixels, not its padding: stride 16, width 3 and height 2 need 16 +
  // 12 = 28 bytes, not 32. The test for zero keeps height - 1 from wrapping, and the 64-bit terms
  // keep the products from overflowing.
  const std::uint64_t need =
      frame.height == 0 ? 0 : std::uint64_t{frame.stride} * (frame.height - 1) + frame.width * 4ull;
  if (frame.width == 0 || frame.height == 0 || frame.stride < frame.width * 4ull ||
      frame.bytes.size() < need) {
    return fail(
        fill(kScreencopyBadFrame, {std::to_string(frame.width), std::to_string(frame.height),
                                   std::to_string(frame.bytes.size())}));
  }
  const bool turned = (frame.transform & 1) != 0;  // a quarter turn swaps the sides
  RgbaImage out;
  // The sides are those of the turned picture: a buffer of 1080 by 1920 with a quarter turn gives
  // a picture of 1920 by 1080.
  out.width = turned ? frame.height : frame.width;
  out.height = turned ? frame.width : frame.height;
  out.pixels.resize(std::size_t{out.width} * out.height * 4);
  const std::uint8_t* bytes = frame.bytes.data();
  // An inverted frame stores its bottom row first, so in one of height 3 row 0 is read from row 2
  // of the memory.
  const auto row_of = [&](std::uint32_t y) {
    return bytes + std::size_t{frame.y_invert ? frame.height - 1 - y : y} * frame.stride;
  };
  // Works byte by byte and so on either byte order. Alpha is always set, as the X formats leave
  // that byte undefined.
  const auto put = [&](std::uint8_t* dst, const std::uint8_t* src) {
    dst[0] = src[bgra ? 2 : 0];
    dst[1] = src[1];
    dst[2] = src[bgra ? 0 : 2];
    dst[3] = 0xff;
  };
  std::uint8_t* dst = out.pixels.data();
  if (frame.transform == WL_OUTPUT_TRANSFORM_NORMAL) {
    if constexpr (std::endian::native == std::endian::little) {
      // A whole output is millions of pixels on the way to the frozen
      // picture: word by word, one loop per byte order, which the compiler
      // turns into vector code. The formats' words are little-endian, as here.
      for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint8_t* src = row_of(y);
        std::uint8_t* line = dst + std::size_t{y} * out.width * 4;
        if (bgra) {
          put_row(line, src, out.width, [](std::uint32_t w) {
            // Swaps red and blue and sets alpha: 0x80112233 becomes 0xff332211, which lies in
            // memory as the bytes 11 22 33 ff, that is R, G, B, A.
            return ((w >> 16) & 0xffu) | (w & 0xff00u) | ((w & 0xffu) << 16) | 0xff000000u;
          });
        } else {
          put_row(line, src, out.width, [](std::uint32_t w) { return w | 0xff000000u; });
        }
      }
      return out;
    }
    for (std::uint32_t y = 0; y < out.height; ++y) {
      const std::uint8_t* src = row_of(y);
      for (std::uint32_t x = 0; x < out.width; ++x, src += 4, dst += 4) put(dst, src);
    }
    return out;
  }
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x, dst += 4) {
      // Walks the picture in output order and looks up each source pixel. The transform is applied
      // first and row_of then allows for an inverted frame, so the two combine correctly.
      const Place at = place_in_buffer(frame.transform, x, y, out.width, out.height);
      put(dst, row_of(at.y) + std::size_t{at.x} * 4);
    }
  }
  return out;
}

namespace {

// The frame's memory as a cairo image that unmaps it when it goes; null
// when the frame is not laid out as cairo's RGB24 (the frame keeps it then).
std::shared_ptr<cairo_surface_t> keep_as_cairo_image(Frame& f) {
  // ARGB is accepted as well, because cairo ignores the top byte of an RGB24 pixel.
  const bool rgb24 = f.format == kShmXrgb8888 || f.format == kShmArgb8888;
  if (!rgb24 || f.y_invert || f.transform != WL_OUTPUT_TRANSFORM_NORMAL || !f.data ||
      std::endian::native != std::endian::little ||
      static_cast<int>(f.stride) !=
          cairo_format_stride_for_width(CAIRO_FORMAT_RGB24, static_cast<int>(f.width))) {
    return nullptr;
  }
  // Cairo uses this memory without copying or owning it, so the mapping has to last as long as the
  // surface.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(f.data, CAIRO_FORMAT_RGB24, static_cast<int>(f.width),
                                          static_cast<int>(f.height), static_cast<int>(f.stride));
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    // `f.data` is still set here, so the frame goes on owning the mapping and unmaps it itself.
    cairo_surface_destroy(surface);
    return nullptr;
  }
  struct Mapping {
    void* data;
    std::size_t size;
  };
  // Cairo tells user data apart by the key's address, so the key is static; its contents do not
  // matter.
  static const cairo_user_data_key_t kMapping{};
  auto* mapping = new Mapping{f.data, f.size};
  cairo_surface_set_user_data(surface, &kMapping, mapping, [](void* m) {
    auto* kept = static_cast<Mapping*>(m);
    munmap(kept->data, kept->size);
    delete kept;
  });
  // Without this both ~Frame and the surface's callback would unmap the same memory.
  f.data = nullptr;  // the image's now
  return std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
}

}  // namespace

// Returns one picture per entry of `layout`, in its order, or the first failure. `shown` may be
// null; it is written only after all pictures have succeeded, and holds a null entry for each
// frame that cairo cannot use as it lies.
Result<std::vector<RgbaImage>> take_screencopy_pictures(
    std::span<const OutputGeometry> layout, std::chrono::milliseconds quiet, GCancellable* cancel,
    std::vector<std::shared_ptr<cairo_surface_t>>* shown) {
  if (layout.empty()) return fail(std::string(kNoOutputs));
  std::optional<gtk::TimingSpan> asking(std::in_place, "screencopy-outputs");
  // One deadline for the whole capture: both round trips and the wait for the frames draw on the
  // same time.
  const Patience patience{quiet, std::chrono::steady_clock::now() + kScreencopyLongest};
  Connection c;
  c.display = wl_display_connect(nullptr);
  if (!c.display) return fail(std::string(kScreencopyNoDisplay));
  c.registry.reset(wl_display_get_registry(c.display));
  wl_registry_add_listener(c.registry.get(), &kRegistryListener, &c);
  // Brings the globals. The outputs are bound while it runs, so their own events are awaited by
  // the second round trip, together with the xdg-output rectangles.
  if (auto how = round_trip(c.display, patience, cancel); how != Pumped::kDone) {
    return failure(how, c.display, patience);
  }
  if (!c.manager || !c.shm || !c.xdg_manager) return fail(std::string(kScreencopyNotOffered));
  for (auto& o : c.outputs) {
    o->xdg.reset(zxdg_output_manager_v1_get_xdg_output(c.xdg_manager.get(), o->output.get()));
    zxdg_output_v1_add_listener(o->xdg.get(), &kXdgOutputListener, o.get());
  }
  if (auto how = round_trip(c.display, patience, cancel); how != Pumped::kDone) {
    return failure(how, c.display, patience);
  }

  // Each output of the layout by its logical rectangle, as GDK knows it.
  std::vector<Output*> chosen;
  for (const OutputGeometry& want : layout) {
    // All four numbers must agree exactly; if several outputs share a rectangle, the first one
    // announced is taken.
    const auto found = std::ranges::find_if(c.outputs, [&](const auto& o) {
      return o->x == want.x && o->y == want.y && o->width == want.width && o->height == want.height;
    });
    if (found == c.outputs.end()) {
      return fail(
          fill(kScreencopyNoOutput, {std::to_string(want.x), std::to_string(want.y),
                                     std::to_string(want.width), std::to_string(want.height)}));
    }
    // Plain pointers are enough: no events are dispatched between here and their last use below,
    // so global_removed cannot drop an output meanwhile.
    chosen.push_back(found->get());
  }
  asking.reset();
  const std::uint32_t version = zwlr_screencopy_manager_v1_get_version(c.manager.get());
  // The frames are all requested before any is waited for, and in layout order, so that frame i
  // belongs to layout entry i.
  for (Output* o : chosen) {
    auto f = std::make_unique<Frame>();
    f->shm = c.shm.get();
    f->version = version;
    f->transform = static_cast<std::uint32_t>(o->transform);
    // Without the cursor: the picture is the desktop's, the pointer is the user's.
    f->frame.reset(zwlr_screencopy_manager_v1_capture_output(c.manager.get(), 0, o->output.get()));
    zwlr_screencopy_frame_v1_add_listener(f->frame.get(), &kFrameListener, f.get());
    c.frames.push_back(std::move(f));
  }
  // A failed frame counts as over, so the wait ends without running to its time-out and the
  // failure is reported below.
  const auto all_over = [&] {
    return std::ranges::all_of(c.frames, [](const auto& f) { return f->over(); });
  };
  {
    // Apart from the reading into RGBA after it, for the benchmark.
    gtk::TimingSpan span("screencopy-frames");
    if (auto how = pump(c.display, patience, cancel, all_over); how != Pumped::kDone) {
      return failure(how, c.display, patience);
    }
  }

  gtk::TimingSpan reading("screencopy-read");
  std::vector<RgbaImage> pictures;
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const Frame& f = *c.frames[i];
    if (f.failed) return fail(f.error);
    auto picture = picture_of_frame(
        {f.format, f.width, f.height, f.stride, f.y_invert, f.transform, {f.data, f.size}});
    if (!picture) return std::unexpected(picture.error());
    const PhysicalSize size = physical_size(layout[i]);
    // Compared after the turn, so a rotated output is measured by the sides of its upright
    // picture.
    if (picture->width != size.width || picture->height != size.height) {
      return fail(
          fill(kScreencopySize, {std::to_string(picture->width), std::to_string(picture->height),
                                 std::to_string(size.width), std::to_string(size.height)}));
    }
    pictures.push_back(std::move(*picture));
  }
  if (shown) {
    shown->clear();
    // Comes after the pictures are read, since handing over a mapping clears the frame's pointer
    // to it. The images then outlive the connection.
    for (auto& f : c.frames) shown->push_back(keep_as_cairo_image(*f));
  }
  return pictures;
}

}  // namespace kivo::platform::wayland
