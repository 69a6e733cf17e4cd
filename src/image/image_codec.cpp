#include "image/image_codec.hpp"

// libjpeg's header needs these declared first.
#include <cstddef>
#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "image/png_codec.hpp"

namespace kivo::image {
namespace {

// ---- libvips ---------------------------------------------------------------

// libvips is opened on the first scaling, not at start: with its codecs it
// brings about a hundred libraries into the process, whose relocated data
// alone is several megabytes, and most sessions scale no image for a long
// time, many never. Its header gives the types; the functions come from the
// library once it is open, each with the header's own signature.
#if VIPS_MAJOR_VERSION != 8
#error "the library name below is libvips 8's"
#endif
constexpr const char* kVipsLibrary = "libvips.so.42";

struct VipsFunctions {
  decltype(&vips_init) init = nullptr;
  decltype(&vips_cache_set_max) cache_set_max = nullptr;
  decltype(&vips_error_buffer) error_buffer = nullptr;
  decltype(&vips_error_clear) error_clear = nullptr;
  decltype(&vips_image_new_from_memory) image_new_from_memory = nullptr;
  decltype(&vips_reduce) reduce = nullptr;
  decltype(&vips_image_get_width) image_get_width = nullptr;
  decltype(&vips_image_get_height) image_get_height = nullptr;
  decltype(&vips_image_get_bands) image_get_bands = nullptr;
  decltype(&vips_image_write_to_memory) image_write_to_memory = nullptr;
};

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

// Opened and set up once per process; the library stays for the process's
// life. Its operation cache stays off: every scaling works on a buffer of its
// own that is freed right after, and large images must not be kept alive by
// the cache.
struct Vips {
  VipsFunctions call;
  std::string failure;  // empty once ready
};

const Vips& vips() {
  static const Vips loaded = [] {
    Vips v;
    void* library = dlopen(kVipsLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* reason = dlerror();
      v.failure = std::string("libvips could not be loaded: ") + (reason ? reason : kVipsLibrary);
      return v;
    }
    VipsFunctions& f = v.call;
    const bool all = resolve(library, "vips_init", f.init) &&
                     resolve(library, "vips_cache_set_max", f.cache_set_max) &&
                     resolve(library, "vips_error_buffer", f.error_buffer) &&
                     resolve(library, "vips_error_clear", f.error_clear) &&
                     resolve(library, "vips_image_new_from_memory", f.image_new_from_memory) &&
                     resolve(library, "vips_reduce", f.reduce) &&
                     resolve(library, "vips_image_get_width", f.image_get_width) &&
                     resolve(library, "vips_image_get_height", f.image_get_height) &&
                     resolve(library, "vips_image_get_bands", f.image_get_bands) &&
                     resolve(library, "vips_image_write_to_memory", f.image_write_to_memory);
    if (!all) {
      v.failure = "libvips lacks a function this program calls";
      return v;
    }
    if (f.init("kivo-rulo") != 0) {
      v.failure = "libvips could not be initialised";
      return v;
    }
    f.cache_set_max(0);
    return v;
  }();
  return loaded;
}

struct GObjectUnref {
  void operator()(VipsImage* image) const { g_object_unref(image); }
};
using VipsImagePtr = std::unique_ptr<VipsImage, GObjectUnref>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};

struct CFree {
  void operator()(unsigned char* memory) const { std::free(memory); }
};

std::string vips_failure(const VipsFunctions& call, std::string_view what) {
  std::string text(what);
  if (const char* buffer = call.error_buffer(); buffer != nullptr && buffer[0] != '\0') {
    text.append(": ").append(buffer);
  }
  call.error_clear();
  return text;
}

// ---- JPEG ------------------------------------------------------------------

// libjpeg reports errors by calling error_exit, which must not return; this
// one jumps back to the setjmp of the encoding below. Everything that lives
// across that jump is plain data freed by hand.
struct JpegErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(info->err);
  std::longjmp(errors->jump, 1);
}

// The program writes no log: warnings are dropped.
void jpeg_silent_message(j_common_ptr) {}

// An output buffer that grows by doubling; libjpeg hands over its bytes in
// whole buffers plus the tail written before term_destination.
struct JpegBuffer {
  jpeg_destination_mgr manager;
  unsigned char* data;
  std::size_t capacity;
  std::size_t length;
};

constexpr std::size_t kJpegInitialCapacity = 64 * 1024;

void jpeg_buffer_init(j_compress_ptr info) {
  auto* buffer = reinterpret_cast<JpegBuffer*>(info->dest);
  buffer->manager.next_output_byte = buffer->data;
  buffer->manager.free_in_buffer = buffer->capacity;
}

boolean jpeg_buffer_grow(j_compress_ptr info) {
  auto* buffer = reinterpret_cast<JpegBuffer*>(info->dest);
  // Called only when the whole buffer is full.
  const std::size_t used = buffer->capacity;
  const std::size_t grown = used * 2;
  auto* data = static_cast<unsigned char*>(std::realloc(buffer->data, grown));
  if (data == nullptr) {
    info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
  }
  buffer->data = data;
  buffer->capacity = grown;
  buffer->manager.next_output_byte = data + used;
  buffer->manager.free_in_buffer = grown - used;
  return TRUE;
}

void jpeg_buffer_term(j_compress_ptr info) {
  auto* buffer = reinterpret_cast<JpegBuffer*>(info->dest);
  buffer->length = buffer->capacity - buffer->manager.free_in_buffer;
}

// Returns whether the encoding succeeded; the caller frees buffer->data
// either way.
bool compress_jpeg(const RgbImage& image, int quality, JpegBuffer* buffer) {
  jpeg_compress_struct info;
  std::memset(&info, 0, sizeof info);
  JpegErrorManager errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_error_exit;
  errors.manager.output_message = jpeg_silent_message;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  info.dest = &buffer->manager;
  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg takes rows as non-const pointers but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + info.next_scanline * stride);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

bool has_supported_image_extension(const std::filesystem::path& path) {
  return lower_ascii(path.extension().string()) == ".png";
}

std::expected<ImageSize, std::string> read_image_size(const std::filesystem::path& path) {
  if (!has_supported_image_extension(path)) {
    return std::unexpected("the file's extension names no supported image format");
  }
  auto size = read_png_size(path);
  if (!size) return std::unexpected(size.error());
  return ImageSize{size->width, size->height};
}

std::expected<RgbImage, std::string> decode_image_rgb(std::string_view bytes) {
  auto decoded = decode_png(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  RgbImage out{decoded->width, decoded->height, std::move(decoded->pixels)};
  // RGBA to RGB in place: each pixel moves to an offset no larger than its own.
  const std::size_t count = out.pixels.size() / 4;
  for (std::size_t i = 0; i < count; ++i) {
    out.pixels[i * 3 + 0] = out.pixels[i * 4 + 0];
    out.pixels[i * 3 + 1] = out.pixels[i * 4 + 1];
    out.pixels[i * 3 + 2] = out.pixels[i * 4 + 2];
  }
  out.pixels.resize(count * 3);
  out.pixels.shrink_to_fit();
  return out;
}

std::expected<RgbImage, std::string> resize_lanczos3(const RgbImage& image, std::uint32_t width,
                                                     std::uint32_t height) {
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) {
    return std::unexpected("cannot scale an empty image");
  }
  if (width > image.width || height > image.height) {
    return std::unexpected("only scaling down is supported");
  }
  const Vips& lib = vips();
  if (!lib.failure.empty()) return std::unexpected(lib.failure);
  const VipsFunctions& call = lib.call;

  VipsImagePtr in(call.image_new_from_memory(image.pixels.data(), image.pixels.size(),
                                             static_cast<int>(image.width),
                                             static_cast<int>(image.height), 3, VIPS_FORMAT_UCHAR));
  if (!in) return std::unexpected(vips_failure(call, "libvips refused the pixels"));
  // Each axis gets its own factor, so the result has exactly the size asked
  // for (libvips rounds in / factor to the nearest integer).
  const double horizontal = static_cast<double>(image.width) / width;
  const double vertical = static_cast<double>(image.height) / height;
  VipsImage* raw = nullptr;
  if (call.reduce(in.get(), &raw, horizontal, vertical, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) !=
      0) {
    return std::unexpected(vips_failure(call, "libvips could not scale the image"));
  }
  VipsImagePtr out(raw);
  if (call.image_get_width(out.get()) != static_cast<int>(width) ||
      call.image_get_height(out.get()) != static_cast<int>(height) ||
      call.image_get_bands(out.get()) != 3) {
    return std::unexpected("libvips gave an image of another size");
  }
  std::size_t length = 0;
  std::unique_ptr<void, GFree> memory(call.image_write_to_memory(out.get(), &length));
  if (!memory) return std::unexpected(vips_failure(call, "libvips could not compute the image"));
  const std::size_t expected = static_cast<std::size_t>(width) * height * 3;
  if (length != expected) return std::unexpected("libvips gave an unexpected pixel buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(memory.get());
  return RgbImage{width, height, std::vector<std::uint8_t>(bytes, bytes + length)};
}

std::expected<std::string, std::string> encode_jpeg(const RgbImage& image, int quality) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 3) {
    return std::unexpected("the image has no pixels to encode");
  }
  if (image.width > JPEG_MAX_DIMENSION || image.height > JPEG_MAX_DIMENSION) {
    return std::unexpected("the image is too large for JPEG");
  }
  JpegBuffer buffer{};
  buffer.manager.init_destination = jpeg_buffer_init;
  buffer.manager.empty_output_buffer = jpeg_buffer_grow;
  buffer.manager.term_destination = jpeg_buffer_term;
  buffer.capacity = kJpegInitialCapacity;
  buffer.data = static_cast<unsigned char*>(std::malloc(buffer.capacity));
  if (buffer.data == nullptr) return std::unexpected("not enough memory to encode the JPEG");
  const bool encoded = compress_jpeg(image, std::clamp(quality, 1, 100), &buffer);
  std::unique_ptr<unsigned char, CFree> owned(buffer.data);
  if (!encoded) return std::unexpected("the JPEG encoder failed");
  return std::string(reinterpret_cast<const char*>(owned.get()), buffer.length);
}

}  // namespace kivo::image
