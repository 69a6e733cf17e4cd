#pragma once
// Fills the "{}" placeholders of a fixed text, in order. Texts with more
// placeholders than arguments keep the rest as written.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kivo::support {

std::string fill_message(std::string_view text, std::initializer_list<std::string_view> args);

inline std::string fill_message(std::string_view text, std::string_view first) {
  return fill_message(text, {first});
}

inline std::string fill_message(std::string_view text, std::string_view first,
                                std::string_view second) {
  return fill_message(text, {first, second});
}

}  // namespace kivo::support
