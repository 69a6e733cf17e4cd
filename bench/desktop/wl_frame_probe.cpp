// The outside view of a Wayland benchmark: what one output shows, copied by the compositor
// (wlr-screencopy) into a small shared-memory buffer, frame after frame. Nothing of the program's
// own is read.
//
//   kivo-bench-wl-frames OUTPUT_NAME
//
// watches the output of that name (xdg-output's, as sway names them: HEADLESS-1). Commands on
// stdin, each answered with one line on stdout:
//
//   reference X Y W H
//       copies the region (the output's logical coordinates) as it is now: the desktop's own
//       picture the frames are held against. Answers reference=<W>x<H> brightness=<mean>
//       spread=<standard deviation>: a flat reference (spread under 2) makes no frame frozen.
//   watch TIMEOUT_MS
//       answers "watching" once the first copy is asked for; then, by itself, when the region
//       first shows the reference dimmed (or TIMEOUT_MS have gone):
//         frozen=<ms> seen=<ms> changed=<ms> frames=<n> correlation=<c> factor=<f>
//       frozen: that frame's time (the compositor's, CLOCK_MONOTONIC), -1 when none came;
//       seen: when this probe had it; changed: the first frame unlike the reference; frames:
//       frames copied; correlation and factor: the last frame's (see below). A line sent
//       while it watches ("stop") ends the watch at once, with this answer.
//   lit FACTOR TIMEOUT_MS
//       as watch, but for the first frame whose mean brightness is at least FACTOR (above 1)
//       times the reference's: a light window over the desktop, dimmed or not (the program's
//       toolbar is near white). Answers lit=<ms> seen=... as watch does.
//   back TIMEOUT_MS
//       waits for a frame equal to the reference again: back=<ms> (its time), or back=-1.
//
// A frame "shows the reference dimmed" when its brightness follows the reference's pixel for
// pixel (correlation at least 0.8 over the region) and its mean (factor) is at most 0.85 of the
// reference's: the frozen picture under a tint. A window that is still blank, a flat colour or
// the desktop itself does not count. After the first copy every copy waits for damage
// (copy_with_damage): a still screen costs nothing to look at, and a frame is at most one frame
// late.
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "wlr-screencopy-unstable-v1-client.h"
#include "xdg-output-unstable-v1-client.h"

namespace {

double now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

void answer(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

struct OutputEntry {
  wl_output* output = nullptr;
  std::string name;  // xdg-output's
};

struct Globals {
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  zxdg_output_manager_v1* xdg_outputs = nullptr;
  std::vector<std::unique_ptr<OutputEntry>> outputs;
};

void on_position(void*, zxdg_output_v1*, int32_t, int32_t) {}
void on_size(void*, zxdg_output_v1*, int32_t, int32_t) {}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<OutputEntry*>(data)->name = name;
}
void on_description(void*, zxdg_output_v1*, const char*) {}
constexpr zxdg_output_v1_listener kXdgOutputListener = {on_position, on_size, on_xdg_done, on_name,
                                                        on_description};

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    globals->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
             version >= 2) {
    globals->manager = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
        registry, name, &zwlr_screencopy_manager_v1_interface, version >= 3 ? 3 : 2));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 && version >= 2) {
    globals->xdg_outputs = static_cast<zxdg_output_manager_v1*>(
        wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    auto entry = std::make_unique<OutputEntry>();
    entry->output =
        static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    globals->outputs.push_back(std::move(entry));
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
constexpr wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// One frame asked of the compositor, from its buffer's description to ready or failed.
struct Frame {
  zwlr_screencopy_frame_v1* frame = nullptr;
  uint32_t format = 0, width = 0, height = 0, stride = 0, flags = 0;
  bool described = false, listed = false, ready = false, failed = false;
  double at_ms = -1;  // the compositor's time of the frame
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
               uint32_t height, uint32_t stride) {
  auto* f = static_cast<Frame*>(data);
  f->format = format;
  f->width = width;
  f->height = height;
  f->stride = stride;
  f->described = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  static_cast<Frame*>(data)->flags = flags;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t sec_hi, uint32_t sec_lo,
              uint32_t nsec) {
  auto* f = static_cast<Frame*>(data);
  f->at_ms = ((static_cast<uint64_t>(sec_hi) << 32) | sec_lo) * 1000.0 + nsec / 1e6;
  f->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) { static_cast<Frame*>(data)->failed = true; }
void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<Frame*>(data)->listed = true;
}
constexpr zwlr_screencopy_frame_v1_listener kFrameListener = {
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

// A shared-memory buffer the compositor copies into, kept while frames keep its size.
class ShmBuffer {
 public:
  ~ShmBuffer() { reset(); }

  bool fit(wl_shm* shm, uint32_t format, uint32_t width, uint32_t height, uint32_t stride) {
    if (buffer_ && format == format_ && width == width_ && height == height_ && stride == stride_)
      return true;
    reset();
    size_ = static_cast<size_t>(stride) * height;
    const int fd = memfd_create("kivo-bench-wl-frames", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_)) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    data_ = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<int32_t>(size_));
    close(fd);
    if (data_ == MAP_FAILED) {
      data_ = nullptr;
      wl_shm_pool_destroy(pool);
      return false;
    }
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(width),
                                        static_cast<int32_t>(height), static_cast<int32_t>(stride),
                                        format);
    wl_shm_pool_destroy(pool);
    format_ = format;
    width_ = width;
    height_ = height;
    stride_ = stride;
    return true;
  }

  wl_buffer* buffer() const { return buffer_; }
  const uint8_t* bytes() const { return static_cast<const uint8_t*>(data_); }

 private:
  void reset() {
    if (buffer_) wl_buffer_destroy(buffer_);
    if (data_) munmap(data_, size_);
    buffer_ = nullptr;
    data_ = nullptr;
  }

  wl_buffer* buffer_ = nullptr;
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t format_ = 0, width_ = 0, height_ = 0, stride_ = 0;
};

// Red, green and blue of every second pixel of every second row, top row first.
using Samples = std::vector<std::array<int, 3>>;

Samples samples_of(const Frame& f, const uint8_t* bytes) {
  // XRGB/ARGB keep blue in the lowest byte; XBGR/ABGR red.
  const bool red_first = f.format == WL_SHM_FORMAT_XBGR8888 || f.format == WL_SHM_FORMAT_ABGR8888;
  Samples out;
  for (uint32_t row = 0; row < f.height; row += 2) {
    const uint32_t y =
        (f.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) ? f.height - 1 - row : row;
    const uint8_t* line = bytes + static_cast<size_t>(y) * f.stride;
    for (uint32_t x = 0; x < f.width; x += 2) {
      const uint8_t* p = line + x * 4;
      out.push_back(red_first ? std::array<int, 3>{p[0], p[1], p[2]}
                              : std::array<int, 3>{p[2], p[1], p[0]});
    }
  }
  return out;
}

double brightness(const std::array<int, 3>& c) { return 0.25 * c[0] + 0.625 * c[1] + 0.125 * c[2]; }

bool alike(const Samples& a, const Samples& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    for (int k = 0; k < 3; ++k)
      if (std::abs(a[i][k] - b[i][k]) > 2) return false;
  return true;
}

// How a frame's brightness follows the reference's: their correlation and the ratio of their
// means (0 and 0 for pictures that cannot be compared).
struct Likeness {
  double correlation = 0;
  double factor = 0;
  bool dimmed() const { return correlation >= 0.8 && factor > 0 && factor <= 0.85; }
};

Likeness likeness(const Samples& reference, const Samples& frame) {
  if (reference.size() != frame.size() || reference.empty()) return {};
  const double n = static_cast<double>(reference.size());
  double mr = 0, mf = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    mr += brightness(reference[i]);
    mf += brightness(frame[i]);
  }
  mr /= n;
  mf /= n;
  double cov = 0, vr = 0, vf = 0;
  for (size_t i = 0; i < reference.size(); ++i) {
    const double r = brightness(reference[i]) - mr, f = brightness(frame[i]) - mf;
    cov += r * f;
    vr += r * r;
    vf += f * f;
  }
  if (vr / n < 4 || vf / n < 1 || mr <= 0) return {0, mf / std::max(mr, 1.0)};  // flat
  return {cov / std::sqrt(vr * vf), mf / mr};
}

class Probe {
 public:
  Probe(wl_display* display, Globals& globals, wl_output* output)
      : display_(display), globals_(globals), output_(output) {}

  // Dispatches until `done` holds or the deadline passes; false on a deadline or a lost display.
  bool dispatch_until(const std::function<bool()>& done, double deadline_ms) {
    const int fd = wl_display_get_fd(display_);
    while (!done()) {
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) return false;
      }
      wl_display_flush(display_);
      const double left = deadline_ms - now_ms();
      if (left <= 0) {
        wl_display_cancel_read(display_);
        return false;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      if (poll(p, stop_on_input_ ? 2 : 1, static_cast<int>(std::ceil(left))) > 0 &&
          (p[0].revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) return false;
      } else {
        wl_display_cancel_read(display_);
      }
      if (stop_on_input_ && (p[1].revents & (POLLIN | POLLHUP))) {
        // "stop": the watch ends here, its answer without a frozen frame.
        char line[64];
        if (!std::fgets(line, sizeof line, stdin)) stop_on_input_ = false;
        return false;
      }
      if (wl_display_dispatch_pending(display_) < 0) return false;
    }
    return true;
  }

  // One frame of the region: its samples and time, or nothing by the deadline.
  bool copy(bool with_damage, double deadline_ms, Samples* samples, double* at_ms) {
    Frame f;
    f.frame = zwlr_screencopy_manager_v1_capture_output_region(globals_.manager, 0, output_, x_, y_,
                                                               w_, h_);
    zwlr_screencopy_frame_v1_add_listener(f.frame, &kFrameListener, &f);
    const bool v3 = zwlr_screencopy_frame_v1_get_version(f.frame) >= 3;
    bool ok = dispatch_until([&] { return f.failed || (f.described && (!v3 || f.listed)); },
                             deadline_ms) &&
              !f.failed && buffer_.fit(globals_.shm, f.format, f.width, f.height, f.stride);
    if (ok) {
      if (with_damage)
        zwlr_screencopy_frame_v1_copy_with_damage(f.frame, buffer_.buffer());
      else
        zwlr_screencopy_frame_v1_copy(f.frame, buffer_.buffer());
      if (on_asked_) {
        wl_display_flush(display_);
        on_asked_();
        on_asked_ = nullptr;
      }
      ok = dispatch_until([&] { return f.ready || f.failed; }, deadline_ms) && f.ready;
    }
    zwlr_screencopy_frame_v1_destroy(f.frame);
    if (!ok) return false;
    *samples = samples_of(f, buffer_.bytes());
    // The compositor's clock is CLOCK_MONOTONIC on wlroots; a time that is not is left aside.
    const double seen = now_ms();
    *at_ms = f.at_ms > seen - 1000 && f.at_ms <= seen + 1 ? f.at_ms : seen;
    return true;
  }

  std::string reference(int x, int y, int w, int h) {
    x_ = x;
    y_ = y;
    w_ = w;
    h_ = h;
    double at = 0;
    if (!copy(false, now_ms() + 5000, &reference_, &at)) return "error: no frame of the region";
    double sum = 0, squares = 0;
    for (const auto& c : reference_) {
      sum += brightness(c);
      squares += brightness(c) * brightness(c);
    }
    const double n = static_cast<double>(std::max<size_t>(reference_.size(), 1));
    char line[96];
    std::snprintf(line, sizeof line, "reference=%dx%d brightness=%.1f spread=%.1f", w, h, sum / n,
                  std::sqrt(std::max(0.0, squares / n - (sum / n) * (sum / n))));
    return line;
  }

  // Watches until a frame shows the reference dimmed ("frozen") or, with `brighter`, brighter
  // than the reference by that factor ("lit").
  void watch(int timeout_ms, std::optional<double> brighter) {
    const double deadline = now_ms() + timeout_ms;
    double found = -1, seen = -1, changed = -1;
    Likeness last;
    int frames = 0;
    on_asked_ = [] { answer("watching"); };
    stop_on_input_ = true;
    bool first = true;
    Samples samples;
    double at = 0;
    while (copy(!first, deadline, &samples, &at)) {
      first = false;
      ++frames;
      if (changed < 0 && !alike(samples, reference_)) changed = at;
      last = likeness(reference_, samples);
      if (brighter ? last.factor >= *brighter : last.dimmed()) {
        found = at;
        seen = now_ms();
        break;
      }
    }
    if (on_asked_) answer("watching");  // not even a frame asked for: the answer follows
    on_asked_ = nullptr;
    stop_on_input_ = false;
    char line[240];
    std::snprintf(
        line, sizeof line, "%s=%.3f seen=%.3f changed=%.3f frames=%d correlation=%.3f factor=%.3f",
        brighter ? "lit" : "frozen", found, seen, changed, frames, last.correlation, last.factor);
    answer(line);
  }

  std::string back(int timeout_ms) {
    const double deadline = now_ms() + timeout_ms;
    bool first = true;
    Samples samples;
    double at = 0;
    while (copy(!first, deadline, &samples, &at)) {
      first = false;
      if (alike(samples, reference_)) {
        char line[64];
        std::snprintf(line, sizeof line, "back=%.3f", at);
        return line;
      }
    }
    return "back=-1";
  }

 private:
  wl_display* display_;
  Globals& globals_;
  wl_output* output_;
  ShmBuffer buffer_;
  Samples reference_;
  int x_ = 0, y_ = 0, w_ = 1, h_ = 1;
  std::function<void()> on_asked_;
  bool stop_on_input_ = false;  // a watch: a line on stdin ends it
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kivo-bench-wl-frames OUTPUT_NAME\n");
    return 2;
  }
  const std::string wanted = argv[1];
  struct DisplayDeleter {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
  };
  std::unique_ptr<wl_display, DisplayDeleter> connection(wl_display_connect(nullptr));
  wl_display* display = connection.get();
  if (!display) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  wl_display_roundtrip(display);
  if (globals.xdg_outputs) {
    for (const auto& entry : globals.outputs) {
      zxdg_output_v1* xdg =
          zxdg_output_manager_v1_get_xdg_output(globals.xdg_outputs, entry->output);
      zxdg_output_v1_add_listener(xdg, &kXdgOutputListener, entry.get());
    }
    wl_display_roundtrip(display);  // their names
  }
  wl_output* output = nullptr;
  for (const auto& entry : globals.outputs)
    if (entry->name == wanted) output = entry->output;
  if (!globals.shm || !globals.manager || !output) {
    std::fprintf(stderr, "the compositor offers no %s\n",
                 !globals.manager       ? "zwlr_screencopy_manager_v1 2 or later"
                 : !globals.xdg_outputs ? "zxdg_output_manager_v1 2 or later"
                 : !output              ? ("output named " + wanted).c_str()
                                        : "wl_shm");
    return 1;
  }
  Probe probe(display, globals, output);
  answer("ready");
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    std::istringstream words{std::string(line)};
    std::string verb;
    words >> verb;
    int a = 0, b = 0, c = 0, d = 0;
    if (verb == "reference" && (words >> a >> b >> c >> d) && c > 0 && d > 0) {
      answer(probe.reference(a, b, c, d));
    } else if (verb == "watch" && (words >> a) && a > 0) {
      probe.watch(a, std::nullopt);
    } else if (double factor = 0; verb == "lit" && (words >> factor >> a) && factor > 1 && a > 0) {
      probe.watch(a, factor);
    } else if (verb == "back" && (words >> a) && a > 0) {
      answer(probe.back(a));
    } else {
      answer("error: unknown request");
    }
  }
  return 0;
}
