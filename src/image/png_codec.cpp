#include "image/png_codec.hpp"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "support/private_files.hpp"

namespace kivo::image {
namespace {

// Screens are large flat areas and repeated rows: the "up" filter with the
// fastest deflate level keeps them small enough at a fraction of the default
// cost.
constexpr int kZlibLevel = 1;
constexpr int kRowFilter = PNG_FILTER_UP;
constexpr std::size_t kDeflateBufferBytes = 256 * 1024;
constexpr std::size_t kFileBufferBytes = 1024 * 1024;
// Decoding refuses images this large or larger (they would not fit a capture).
constexpr std::uint64_t kMaxDecodedPixels = std::uint64_t{1} << 30;

// Where encoded bytes go; the failure of a sink is reported through `error`.
struct Sink {
  std::FILE* file = nullptr;
  std::vector<std::uint8_t>* memory = nullptr;
  int write_errno = 0;
  char error[256] = {};
};

void on_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->memory != nullptr) {
    // No exception may cross libpng's C frames: note the failure, then report
    // it the library's way once the handler has ended.
    bool grown = true;
    try {
      sink->memory->insert(sink->memory->end(), data, data + length);
    } catch (...) {
      grown = false;
    }
    if (!grown) png_error(png, "out of memory");
    return;
  }
  if (std::fwrite(data, 1, length, sink->file) != length) {
    sink->write_errno = errno;
    png_error(png, "write failed");
  }
}

void on_flush(png_structp png) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->file != nullptr && std::fflush(sink->file) != 0) {
    sink->write_errno = errno;
    png_error(png, "flush failed");
  }
}

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// libpng reports failures by longjmp: this function holds no object with a
// destructor, so nothing is skipped when it jumps back here.
bool encode_rows(png_structp png, png_infop info, const platform::RgbaView& image) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kZlibLevel);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_compression_buffer_size(png, kDeflateBufferBytes);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kRowFilter);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{image.width} * 4;
  for (std::uint32_t row = 0; row < image.height; ++row) {
    png_write_row(png, image.pixels + stride * row);
  }
  png_write_end(png, info);
  return true;
}

std::expected<void, std::string> encode(Sink& sink, const platform::RgbaView& image) {
  if (image.width == 0 || image.height == 0 || image.pixels == nullptr) {
    return std::unexpected(std::string("PNG image has no pixels"));
  }
  WriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
  if (structs.png == nullptr) return std::unexpected(std::string("cannot start the PNG encoder"));
  structs.info = png_create_info_struct(structs.png);
  if (structs.info == nullptr) {
    return std::unexpected(std::string("cannot start the PNG encoder"));
  }
  png_set_write_fn(structs.png, &sink, on_write, on_flush);
  if (!encode_rows(structs.png, structs.info, image)) {
    if (sink.write_errno != 0) return std::unexpected(std::string(std::strerror(sink.write_errno)));
    return std::unexpected("PNG encoding failed: " + std::string(sink.error));
  }
  return {};
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::expected<void, std::string> write_png_file(const std::filesystem::path& path,
                                                const platform::RgbaView& image) {
  auto fd = support::create_private_file(path);
  if (!fd) return std::unexpected(fd.error());
  std::unique_ptr<std::FILE, FileCloser> file(fdopen(*fd, "wb"));
  if (!file) {
    const int error = errno;
    close(*fd);
    return std::unexpected("cannot create " + path.string() + ": " + std::strerror(error));
  }
  std::setvbuf(file.get(), nullptr, _IOFBF, kFileBufferBytes);
  Sink sink;
  sink.file = file.get();
  if (auto encoded = encode(sink, image); !encoded) return encoded;
  if (std::fclose(file.release()) != 0) {
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const platform::RgbaView& image) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(std::size_t{image.width} * image.height + 1024);
  Sink sink;
  sink.memory = &bytes;
  if (auto encoded = encode(sink, image); !encoded) return std::unexpected(encoded.error());
  return bytes;
}

namespace {

// The simplified libpng reader: the control structure is freed on every way
// out, also after a failure.
class PngReader {
 public:
  PngReader() {
    std::memset(&image_, 0, sizeof image_);
    image_.version = PNG_IMAGE_VERSION;
  }
  ~PngReader() { png_image_free(&image_); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  png_image& image() { return image_; }
  // The caller's words, then libpng's own, when it left any.
  std::string failure(std::string_view what) const {
    std::string text(what);
    if (image_.message[0] != '\0') text.append(": ").append(image_.message);
    return text;
  }

 private:
  png_image image_;
};

// The words of one kind of read's failures.
struct ReadTexts {
  std::string header;
  std::string too_large;
  std::string pixels;
};

// Finishes a read whose header is in: the pixels as 8-bit RGBA, whatever the
// file's own format. Images of `max_pixels` or more are refused.
std::expected<platform::RgbaImage, std::string> finish_rgba(PngReader& reader,
                                                            std::uint64_t max_pixels,
                                                            const ReadTexts& texts) {
  png_image& image = reader.image();
  const std::uint64_t pixel_count = std::uint64_t{image.width} * image.height;
  if (pixel_count >= max_pixels) return std::unexpected(texts.too_large);
  image.format = PNG_FORMAT_RGBA;
  platform::RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  try {
    out.pixels.resize(static_cast<std::size_t>(pixel_count) * 4);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("not enough memory to decode the image"));
  }
  if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return std::unexpected(reader.failure(texts.pixels));
  }
  return out;
}

}  // namespace

std::expected<platform::RgbaImage, std::string> read_png_file(const std::filesystem::path& path) {
  PngReader reader;
  const std::string cannot_read = "cannot read " + path.string();
  if (png_image_begin_read_from_file(&reader.image(), path.c_str()) == 0) {
    return std::unexpected(reader.failure(cannot_read));
  }
  return finish_rgba(reader, kMaxDecodedPixels,
                     {cannot_read, cannot_read + ": image too large", cannot_read});
}

std::expected<PngSize, std::string> read_png_size(const std::filesystem::path& path) {
  PngReader reader;
  if (png_image_begin_read_from_file(&reader.image(), path.c_str()) == 0) {
    return std::unexpected(reader.failure("cannot read the PNG header"));
  }
  return PngSize{reader.image().width, reader.image().height};
}

std::expected<platform::RgbaImage, std::string> decode_png(std::string_view bytes) {
  PngReader reader;
  if (png_image_begin_read_from_memory(&reader.image(), bytes.data(), bytes.size()) == 0) {
    return std::unexpected(reader.failure("cannot read the PNG header"));
  }
  // Anything whose bytes fit in memory at all is tried.
  constexpr std::uint64_t kAddressable =
      std::uint64_t{std::numeric_limits<std::size_t>::max() / 4} + 1;
  return finish_rgba(reader, kAddressable,
                     {"cannot read the PNG header", "the image is too large to decode",
                      "cannot decode the PNG pixels"});
}

}  // namespace kivo::image
