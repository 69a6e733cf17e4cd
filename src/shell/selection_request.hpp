#pragma once
// The rectangle a page sends with submit_selection, in the overlay page's CSS
// pixels, and its JSON reader.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kivo::shell {

struct SelectionRequest {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double viewport_width = 0;
  double viewport_height = 0;
};

// Reads the record from an object (exact keys, others ignored, the first
// missing or repeated key named in field order) or from an array of exactly
// six numbers in field order. `repeated` tells whether the page wrote a key of
// the object twice (the value keeps the last one). The failure is the reader's
// own description, which the dispatcher wraps into the shell's argument error.
std::expected<SelectionRequest, std::string> read_selection_request(
    const nlohmann::ordered_json& value,
    const std::function<bool(std::string_view key)>& repeated = {});

}  // namespace kivo::shell
