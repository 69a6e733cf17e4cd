/*
 * Turns an image file into a data URL, trying the cheapest way first: the cached result, then the
 * file's own bytes, then a series of JPEG encodings. The series walks from the largest side and
 * highest quality downwards and takes the first result that fits, so a smaller side is tried only
 * after each quality has failed at the larger one. The cache in the shared state holds one image
 * and is locked separately for lookup and for store, not during the encoding.
 */
#include "ai/screenshot.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "ai/ai_services.hpp"
#include "ai/messages.hpp"
#include "support/base64.hpp"
#include "support/saturating.hpp"

namespace kivo::ai {
namespace {

std::unexpected<AiError> fail(std::string_view message) {
  return std::unexpected(client_error_from_str(message));
}

// unique_ptr skips the deleter for a null pointer, so fclose is not reached when the open failed.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file; none when it cannot be opened or read (a directory included).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::string bytes;
  char block[64 * 1024];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file.get());
    bytes.append(block, got);
    // A short read means either the end of the file or an error; the ferror check after the loop
    // tells them apart. An empty file gives an empty string, not none.
    if (got < sizeof block) break;
  }
  if (std::ferror(file.get()) != 0) return std::nullopt;
  return bytes;
}

// The components that decide whether two paths are the same.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;  // the trailing separator
    // "/a/./b/" and "/a/b" come out equal, while a leading "." is kept, so "./a" differs from "a".
    // ".." is not resolved either: "a/../b" differs from "b".
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

// Lookup: the cached URL of this path, passing over a broken lock.
std::optional<std::string> cached_data_url(const AiServices& state,
                                           const std::filesystem::path& path) {
  auto cache = state.prepared_image.lock();
  if (!cache) return std::nullopt;
  const auto& entry = **cache;
  if (!entry || !same_image_path(entry->image_path, path)) return std::nullopt;
  // Copies the URL while the lock is still held, so a later store or reset cannot change what the
  // caller got.
  return entry->data_url;
}

std::expected<std::string, AiError> encode_within_budget(std::string_view bytes,
                                                         const ImageBudget& budget) {
  auto decoded = image::decode_image_rgb(bytes);
  if (!decoded) return fail(kCannotProcessScreenshot);
  const image::ImageSize size{decoded->width, decoded->height};
  const std::uint32_t longest = std::max(size.width, size.height);
  for (const std::uint32_t side : jpeg_pass_sides(longest, budget)) {
    // Every pass scales the decoded image afresh, never a previous pass.
    std::optional<image::RgbImage> scaled;
    // Only a first pass at the image's own size skips the scaling and encodes the decoded pixels
    // directly.
    if (side < longest) {
      const image::ImageSize target = scaled_size(size, side);
      auto resized = image::resize_lanczos3(*decoded, target.width, target.height);
      if (!resized) return fail(kCannotProcessScreenshot);
      scaled = std::move(*resized);
    }
    const image::RgbImage& image = scaled ? *scaled : *decoded;
    for (const int quality : budget.qualities) {
      auto jpeg = image::encode_jpeg(image, quality);
      if (!jpeg) return fail(kCannotCompressScreenshot);
      // The limit applies to the JPEG bytes before base64, which adds a third: 921,600 bytes
      // become 1,228,800 characters, still under the request body bound.
      if (jpeg->size() <= budget.max_bytes) return make_data_url("image/jpeg", *jpeg);
    }
  }
  return fail(kImageTooLarge);
}

}  // namespace

// For a longest side of 1200 the first pass is 1200; 1200 * 0.82 = 984 is raised to 1000, and the
// list ends as 1200, 1000. An image is never enlarged, so one of 800 gets the single pass 800. The
// loop ends only because shrink is below 1.
std::vector<std::uint32_t> jpeg_pass_sides(std::uint32_t longest, const ImageBudget& budget) {
  std::vector<std::uint32_t> sides;
  std::uint32_t side = std::min(longest, budget.first_side);
  for (;;) {
    sides.push_back(side);
    if (side <= budget.smallest_side) break;
    side = std::max(budget.smallest_side,
                    support::round_to_u32(static_cast<double>(side) * budget.shrink));
  }
  return sides;
}

image::ImageSize scaled_size(image::ImageSize size, std::uint32_t side) {
  const std::uint32_t longest = std::max(size.width, size.height);
  if (longest == 0 || side >= longest) return size;
  const double factor = static_cast<double>(side) / static_cast<double>(longest);
  const auto scale = [factor](std::uint32_t length) {
    // A 5000 x 1 image at side 1000 has the factor 0.2; its height would round to 0, so it is held
    // at 1.
    return std::max<std::uint32_t>(1, support::round_to_u32(static_cast<double>(length) * factor));
  };
  return image::ImageSize{scale(size.width), scale(size.height)};
}

std::string make_data_url(std::string_view media_type, std::string_view bytes) {
  std::string url = "data:";
  url.append(media_type).append(";base64,").append(support::base64_encode(bytes));
  return url;
}

bool same_image_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return significant_components(a) == significant_components(b);
}

std::expected<std::string, AiError> prepare_image_data_url(const std::filesystem::path& path,
                                                           const ImageBudget& budget) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return fail(kCannotReadScreenshot);
  const auto size = image::read_image_size(path);
  if (!size) return fail(kScreenshotFormatInvalid);
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass the pixel limit.
  const std::uint64_t pixels = std::uint64_t{size->width} * size->height;
  // A small PNG is sent as it is, without decoding its pixels.
  if (bytes->size() <= budget.max_bytes && pixels <= budget.max_unchanged_pixels) {
    return make_data_url("image/png", *bytes);
  }
  return encode_within_budget(*bytes, budget);
}

std::expected<std::string, AiError> prepare_capture_image(const AiServices& state,
                                                          const std::filesystem::path& path) {
  if (auto cached = cached_data_url(state, path)) return std::move(*cached);
  auto url = prepare_image_data_url(path);
  // A failure is not stored, so the next call for the same path tries again from the file.
  if (!url) return url;
  // The lock is taken only now, after the slow work. Two calls for one path may therefore both
  // prepare it, and the later store replaces the earlier one.
  auto cache = state.prepared_image.lock();
  if (!cache) return fail(kScreenshotUnavailable);
  **cache = PreparedImageCache{path, *url};
  return url;
}

}  // namespace kivo::ai
