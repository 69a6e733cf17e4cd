#pragma once
// Base64 with the standard alphabet (A–Z a–z 0–9 + /), padded with "=", no line breaks.

#include <expected>
#include <string>
#include <string_view>

namespace kivo::support {

// The Base64 text of the bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of a padded standard Base64 text; anything else (white space, line
// breaks, a wrong length, misplaced padding, other characters) is refused.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kivo::support
