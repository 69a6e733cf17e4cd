/*
 * Cuts UTF-8 text at code point boundaries and hands template filling to support::fill_message.
 */
#include "ai/text_util.hpp"

#include <cstdint>

#include "support/fill_message.hpp"

namespace kivo::ai {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

std::string fill(std::string_view text, std::string_view value) {
  return support::fill_message(text, value);
}

std::string_view first_scalar_values(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t seen = 0;
  while (i < text.size() && seen < count) {
    // Steps over the lead byte unchecked, then its continuation bytes: "éa" with count 1 stops at
    // i = 2.
    ++i;
    while (i < text.size() && is_continuation(static_cast<unsigned char>(text[i]))) ++i;
    ++seen;
  }
  return text.substr(0, i);
}

}  // namespace kivo::ai
