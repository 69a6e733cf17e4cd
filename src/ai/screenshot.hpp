#pragma once
// The current screenshot as the data URL a request body carries: a small PNG
// goes unchanged, anything else is re-encoded as JPEG and scaled down step by
// step until it fits the byte budget. The last result is kept in the
// application state per path, so follow-up requests about the same image
// reuse it; closing the capture flow empties it (reset_ai_session).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/ai_services.hpp"
#include "image/image_codec.hpp"

namespace kivo::ai {

// The upload limits. The defaults are the program's; tests narrow them to
// reach the later passes with small images.
struct ImageBudget {
  // Largest unchanged PNG and largest JPEG, in bytes (equal passes).
  std::size_t max_bytes = 921'600;
  // Most pixels of a PNG sent unchanged (equal passes).
  std::uint64_t max_unchanged_pixels = 40'000'000;
  // Longest side of the first JPEG pass.
  std::uint32_t first_side = 2560;
  std::array<int, 5> qualities{90, 84, 78, 72, 66};
  double shrink = 0.82;
  // No pass goes below this longest side.
  std::uint32_t smallest_side = 1000;
};

// The longest sides of the JPEG passes for an image whose longest side is
// `longest`: 2560, 2099, 1721, 1411, 1157, 1000 for a large one; a single pass
// when the first side is 1000 or less.
std::vector<std::uint32_t> jpeg_pass_sides(std::uint32_t longest, const ImageBudget& budget = {});

// The size of a pass at longest side `side` for an image of `size` (each
// side scaled by side / longest, rounded half away from zero, at least 1).
image::ImageSize scaled_size(image::ImageSize size, std::uint32_t side);

// "data:<media type>;base64,<bytes>".
std::string make_data_url(std::string_view media_type, std::string_view bytes);

// The data URL of the image file, without the cache. Failures are
// "client_error" with the fixed texts of the preparation.
std::expected<std::string, AiError> prepare_image_data_url(const std::filesystem::path& path,
                                                           const ImageBudget& budget = {});

// The cached data URL when the cache holds this path (compared component by
// component), else prepare_image_data_url and store the result. A broken
// cache lock is passed over on lookup and fails the store with
// "截图暂时不可用。". Synchronous; never interrupted by cancellation.
std::expected<std::string, AiError> prepare_capture_image(const AiServices& state,
                                                          const std::filesystem::path& path);

// Whether two paths name the same file lexically: the same components, with
// repeated separators, a trailing separator and "." parts after the first
// ignored; letter case counts.
bool same_image_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kivo::ai
