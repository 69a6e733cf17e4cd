/*
 * Takes one picture per output by calling KWin over D-Bus and reading raw pixels from a pipe.
 * take_kwin_pictures opens the session bus and starts one asynchronous capture_area per output,
 * all on that connection. Each hands KWin a pipe's write end while a PipeReader drains the other
 * end on its own thread. kwin_image_of_results checks the reply, and only then are the pixels
 * awaited and turned into RGBA by picture_of_kwin_image. The write ends held here must be closed
 * before that wait, or the reader runs on to its deadline.
 */
#include "platform/wayland/kwin_screenshot.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "platform/gtk/gobject_ptr.hpp"
#include "platform/wayland/messages.hpp"

namespace kivo::platform::wayland {
namespace {

using gtk::adopt;
using gtk::GCharPtr;
using gtk::GErrorPtr;
using gtk::GObjectPtr;

constexpr const char* kKWinName = "org.kde.KWin";
constexpr const char* kScreenshotPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kScreenshotInterface = "org.kde.KWin.ScreenShot2";

// A file descriptor, closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    // Forgetting the number keeps the destructor from closing it again after an early reset, when
    // the process may have given the same number to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Errors that mean nobody here speaks the interface, not that KWin said no.
bool not_offered(const GError* error) {
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
    return true;
  }
  return false;
}

bool lookup_u32(GVariant* results, const char* key, std::uint32_t* out) {
  // Null both for an absent key and for a value that is not a uint32, so either returns false and
  // leaves out untouched. A value found is a new reference, hence the unref.
  GVariant* value = g_variant_lookup_value(results, key, G_VARIANT_TYPE_UINT32);
  if (!value) return false;
  *out = g_variant_get_uint32(value);
  g_variant_unref(value);
  return true;
}

// Reads the pipe to its end, on a thread of its own while the call waits
// for its answer: KWin may write the pixels before it answers, and a
// picture does not fit in a pipe's buffer.
class PipeReader {
 public:
  PipeReader(int fd, std::chrono::steady_clock::time_point deadline, GCancellable* cancel)
      : fd_(fd), deadline_(deadline), cancel_(cancel), thread_([this] { run(); }) {}
  // Joins, because destroying a std::thread that is still joinable ends the program. Without a
  // stop() first this can last until the deadline.
  ~PipeReader() { finish(); }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Waits for the end (EOF, an error, the deadline) and says what came.
  Result<std::vector<std::uint8_t>> finish() {
    // The destructor comes here again after an explicit finish, with the thread already joined.
    // The join is also what lets error_ and bytes_ be read without a lock.
    if (thread_.joinable()) thread_.join();
    if (!error_.empty()) return std::unexpected(error_);
    return std::move(bytes_);
  }
  void stop() { stopped_ = true; }

 private:
  void run() {
    std::uint8_t chunk[65536];
    for (;;) {
      // Checked before each wait, and a wait lasts at most 100 ms, so a stop or a cancel is
      // noticed within about that time.
      if (stopped_ || (cancel_ && g_cancellable_is_cancelled(cancel_))) {
        error_ = std::string(kCaptureCancelled);
        return;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = fill(kKWinScreenshotPipe, {"no end of the picture in time"});
        return;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        error_ = fill(kKWinScreenshotPipe, {std::strerror(errno)});
        return;
      }
      if (ready == 0) continue;
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        error_ = fill(kKWinScreenshotPipe, {std::strerror(errno)});
        return;
      }
      // Zero bytes is the end of the pipe, reached once no process holds its write end. error_
      // stays empty, which finish takes as success.
      if (n == 0) return;
      bytes_.insert(bytes_.end(), chunk, chunk + n);
    }
  }

  // Borrowed from capture_area's read_end, which is declared before the reader and so closes only
  // after the thread is joined.
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  GCancellable* cancel_;
  std::atomic<bool> stopped_{false};
  std::vector<std::uint8_t> bytes_;
  std::string error_;
  std::thread thread_;  // last: starts once the rest is there
};

// One output's picture: its logical rectangle at native resolution.
Result<RgbaImage> capture_area(GDBusConnection* bus, const OutputGeometry& output,
                               std::chrono::milliseconds timeout, GCancellable* cancel) {
  int ends[2];
  // O_CLOEXEC keeps the ends out of programs this process starts: an inherited write end would
  // hold the pipe open past KWin's last byte.
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(fill(kKWinScreenshotPipe, {std::strerror(errno)}));
  Fd read_end(ends[0]);
  Fd write_end(ends[1]);
  auto fds = adopt(g_unix_fd_list_new());
  GError* raw = nullptr;
  const gint index = g_unix_fd_list_append(fds.get(), write_end.get(), &raw);
  write_end.reset();  // the list holds its own copy, which goes with the call
  if (index < 0) {
    GErrorPtr error(raw);
    return fail(fill(kKWinScreenshotPipe, {error ? error->message : "no descriptor"}));
  }

  // Set before the call, so reply and pixels share one budget: with a timeout of 1000 ms and a
  // reply after 300, 700 are left for the remaining pixels.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PipeReader reader(read_end.get(), deadline, cancel);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  // The h argument is the descriptor's index in fds, not its number. The call takes over the
  // floating arguments, and NO_AUTO_START keeps the bus from launching a service to answer it.
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, kKWinName, kScreenshotPath, kScreenshotInterface, "CaptureArea",
      g_variant_new("(iiuua{sv}h)", output.x, output.y, static_cast<guint32>(output.width),
                    static_cast<guint32>(output.height), &options, index),
      G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      static_cast<gint>(timeout.count()), fds.get(), nullptr, cancel, &raw);
  // The pipe's last writer is KWin's copy now: the reader sees the end when KWin is done.
  fds.reset();
  if (!reply) {
    GErrorPtr error(raw);
    // Without the stop, finish could wait until the deadline for a pipe nobody fills. The reader's
    // own error is dropped; the call's is the one reported.
    reader.stop();
    (void)reader.finish();
    // Tested first so that a cancelled call gives the cancel text and not a refusal.
    if (cancel && g_cancellable_is_cancelled(cancel)) return fail(std::string(kCaptureCancelled));
    if (not_offered(error.get())) return fail(std::string(kKWinScreenshotNotOffered));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      return fail(fill(kKWinScreenshotNoAnswer, {std::to_string(timeout.count())}));
    }
    // The error's name has to be read before the strip, which takes it out of the message; it is
    // then added in brackets after the text.
    GCharPtr remote(error ? g_dbus_error_get_remote_error(error.get()) : nullptr);
    if (error) g_dbus_error_strip_remote_error(error.get());
    std::string why = error && error->message ? error->message : "unknown error";
    if (remote) why += std::string(" (") + remote.get() + ")";
    return fail(fill(kKWinScreenshotRefused, {why}));
  }
  GVariant* results = nullptr;
  g_variant_get(reply, "(@a{sv})", &results);
  g_variant_unref(reply);
  auto image = kwin_image_of_results(results);
  g_variant_unref(results);
  if (!image) {
    reader.stop();
    (void)reader.finish();
    return std::unexpected(image.error());
  }
  auto bytes = reader.finish();
  if (!bytes) return std::unexpected(bytes.error());
  const PhysicalSize size = physical_size(output);
  if (image->width != size.width || image->height != size.height) {
    return fail(
        fill(kKWinScreenshotSize, {std::to_string(image->width), std::to_string(image->height),
                                   std::to_string(size.width), std::to_string(size.height)}));
  }
  return picture_of_kwin_image(*image, *bytes);
}

}  // namespace

Result<KWinImage> kwin_image_of_results(GVariant* results) {
  if (!results || !g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT)) {
    return fail(fill(kKWinScreenshotReply, {"is not a dictionary"}));
  }
  const gchar* type = nullptr;
  if (!g_variant_lookup(results, "type", "&s", &type) || !type) {
    return fail(fill(kKWinScreenshotReply, {"names no image type"}));
  }
  if (std::strcmp(type, "raw") != 0) {
    return fail(fill(kKWinScreenshotReply, {std::string("has image type ") + type}));
  }
  KWinImage image;
  for (const auto& [key, field] :
       {std::pair{"width", &image.width}, std::pair{"height", &image.height},
        std::pair{"stride", &image.stride}, std::pair{"format", &image.format}}) {
    if (!lookup_u32(results, key, field)) {
      return fail(fill(kKWinScreenshotReply, {std::string("has no ") + key}));
    }
  }
  // The accepted formats all take four bytes a pixel, which the row check below and the copy in
  // picture_of_kwin_image count on.
  switch (image.format) {
    case kQImageRgb32:
    case kQImageArgb32:
    case kQImageArgb32Premultiplied:
    case kQImageRgbx8888:
    case kQImageRgba8888:
    case kQImageRgba8888Premultiplied:
      break;
    default:
      return fail(fill(kKWinScreenshotFormat, {std::to_string(image.format)}));
  }
  // Widened to 64 bits because a width of 1073741824 times 4 is 2^32, which would wrap to 0 and
  // pass with any stride.
  if (image.width == 0 || image.height == 0 ||
      std::uint64_t{image.stride} < std::uint64_t{image.width} * 4) {
    return fail(
        fill(kKWinScreenshotReply, {"has an unusable shape: " + std::to_string(image.width) +
                                    " x " + std::to_string(image.height) + ", rows " +
                                    std::to_string(image.stride) + " bytes apart"}));
  }
  return image;
}

Result<RgbaImage> picture_of_kwin_image(const KWinImage& image,
                                        std::span<const std::uint8_t> bytes) {
  // The last row needs no padding: 3 x 2 pixels with a stride of 16 need 16 + 12 = 28 bytes, not
  // 32. A height of 0 makes height - 1 wrap, but the test below refuses it before needed is looked
  // at.
  const std::uint64_t needed =
      std::uint64_t{image.stride} * (image.height - 1) + std::uint64_t{image.width} * 4;
  if (image.width == 0 || image.height == 0 || image.stride < std::uint64_t{image.width} * 4 ||
      bytes.size() < needed) {
    return fail(
        fill(kKWinScreenshotShort, {std::to_string(bytes.size()), std::to_string(image.width),
                                    std::to_string(image.height), std::to_string(image.stride)}));
  }
  // QImage's 32-bit formats are words 0xAARRGGBB in the machine's order,
  // which here is little-endian: bytes B, G, R, A. The 8888 ones are bytes
  // R, G, B, A. Premultiplied or not, an opaque screen's colours are the same.
  const bool words = image.format == kQImageRgb32 || image.format == kQImageArgb32 ||
                     image.format == kQImageArgb32Premultiplied;
  RgbaImage out{image.width, image.height, {}};
  out.pixels.resize(std::size_t{image.width} * image.height * 4);
  std::uint8_t* to = out.pixels.data();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* from = bytes.data() + std::size_t{y} * image.stride;
    for (std::uint32_t x = 0; x < image.width; ++x, from += 4, to += 4) {
      // Bytes 10, 20, 30 of a word format are B, G, R and come out as 30, 20, 10; the other
      // formats keep their order.
      to[0] = words ? from[2] : from[0];
      to[1] = from[1];
      to[2] = words ? from[0] : from[2];
      to[3] = 255;
    }
  }
  return out;
}

Result<std::vector<RgbaImage>> take_kwin_pictures(std::span<const OutputGeometry> layout,
                                                  std::chrono::milliseconds timeout,
                                                  GCancellable* cancel) {
  if (layout.empty()) return fail(std::string(kNoOutputs));
  GError* raw = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel, &raw);
  GErrorPtr error(raw);
  if (!connection) return fail(std::string(kKWinScreenshotNotOffered));
  auto bus = adopt(connection);
  // All at once: KWin takes each picture at its next frame, so the outputs share one.
  std::vector<std::future<Result<RgbaImage>>> asked;
  for (const auto& output : layout) {
    // The task refers to bus, which therefore has to outlive it: asked is declared after bus, and
    // a future from std::async waits for its task when destroyed.
    asked.push_back(std::async(std::launch::async, [&bus, output, timeout, cancel] {
      return capture_area(bus.get(), output, timeout, cancel);
    }));
  }
  std::vector<RgbaImage> pictures;
  std::optional<std::string> failure;
  for (auto& answer : asked) {
    auto picture = answer.get();
    // Each answer is collected even after a failure. The first failure in layout order is
    // reported, and pictures is returned only when all succeeded, so its indexes match layout's.
    if (!picture && !failure) failure = picture.error();
    if (picture) pictures.push_back(std::move(*picture));
  }
  if (failure) return fail(std::move(*failure));
  return pictures;
}

}  // namespace kivo::platform::wayland
