#pragma once
// The rectangle a page sends with submit_selection, in the overlay page's CSS
// pixels, and its JSON reader.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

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
// missing key named in field order) or from an array of exactly six numbers in
// field order. The failure is the reader's own description, which the
// dispatcher wraps into the shell's argument error.
std::expected<SelectionRequest, std::string> read_selection_request(
    const nlohmann::ordered_json& value);

}  // namespace kivo::shell
