#pragma once
// Unicode text facilities on UTF-8 strings (ICU underneath).

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::support {

// Whether the code point has the Unicode White_Space property (ASCII blanks,
// U+000B, U+0085, U+00A0, U+3000, U+2028, ...).
bool is_white_space(char32_t code_point);

// The text without its leading and trailing White_Space characters. Bytes that
// are not valid UTF-8 count as non-space and stay.
std::string trim_white_space(std::string_view text);

// The number of Unicode scalar values in the text; an ill-formed UTF-8 sequence
// counts as the U+FFFD characters it would be replaced with.
std::size_t count_scalar_values(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The Unicode default lower-case form with full mappings (root locale), e.g.
// "İ" → "i̇" (U+0069 U+0307) and a final sigma "Σ" → "ς". Invalid UTF-8
// sequences come out as U+FFFD.
std::string to_lower_full(std::string_view text);

}  // namespace kivo::support
