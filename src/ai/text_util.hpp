#pragma once
// Small text helpers of the AI services: filling a fixed text's "{}", and the
// UTF-8 checks the answer stream and the knowledge context need.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::ai {

// The template with its first "{}" replaced by value (unchanged without one).
std::string fill(std::string_view text, std::string_view value);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The first `count` Unicode scalar values of well-formed UTF-8 text (all of it
// when shorter).
std::string_view first_scalar_values(std::string_view text, std::size_t count);

}  // namespace kivo::ai
