#pragma once
// Byte-level text helpers of the account side: the UTF-16 little-endian form in
// which the session is kept in the credential store, UTF-8 validation, and
// filling the "{}" placeholders of the fixed texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::auth {

// UTF-16 little-endian code units of valid UTF-8 text, 2 bytes each, no BOM and
// no terminator. Invalid input sequences become U+FFFD.
std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text);

// The UTF-8 text of UTF-16 little-endian bytes; none for an odd byte count or
// an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(const std::vector<std::uint8_t>& bytes);

// `pattern` with its first "{}" replaced by `value`.
std::string fill(std::string_view pattern, std::string_view value);

}  // namespace kivo::auth
