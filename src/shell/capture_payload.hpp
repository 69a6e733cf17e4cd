#pragma once
// What the pages receive about a capture: a file path (loaded through the
// asset protocol) and the image's size, never pixels.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <type_traits>

#include "support/json_record.hpp"

namespace kivo::shell {

// {"imagePath", "imageWidth", "imageHeight"} of the whole capture.
struct CapturePayload {
  std::string image_path;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
};

constexpr auto json_fields(std::type_identity<CapturePayload>) {
  using support::required_field;
  return std::tuple{required_field("imagePath", &CapturePayload::image_path),
                    required_field("imageWidth", &CapturePayload::image_width),
                    required_field("imageHeight", &CapturePayload::image_height)};
}

// The same keys for the current image, then the panel's "mode" as received.
struct ActionPanelPayload {
  std::string image_path;
  std::uint32_t image_width = 0;
  std::uint32_t image_height = 0;
  std::string mode;
};

constexpr auto json_fields(std::type_identity<ActionPanelPayload>) {
  using support::required_field;
  return std::tuple{required_field("imagePath", &ActionPanelPayload::image_path),
                    required_field("imageWidth", &ActionPanelPayload::image_width),
                    required_field("imageHeight", &ActionPanelPayload::image_height),
                    required_field("mode", &ActionPanelPayload::mode)};
}

// A file path as the pages get it: its bytes as UTF-8, each ill-formed
// sequence replaced by U+FFFD, nothing else changed.
std::string path_as_text(const std::filesystem::path& path);

}  // namespace kivo::shell
