#pragma once
// Small text helpers of the AI services: filling a fixed text's "{}", and the
// UTF-8 checks the answer stream and the knowledge context need.

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::ai {

// The template with its first "{}" replaced by value (unchanged without one).
std::string fill(std::string_view text, std::string_view value);

// The first `count` Unicode scalar values of well-formed UTF-8 text (all of it
// when shorter).
std::string_view first_scalar_values(std::string_view text, std::size_t count);

}  // namespace kivo::ai
