/*
 * Converts text between UTF-8 and UTF-16 little-endian bytes by way of single Unicode scalar
 * values. The two directions treat bad input differently: encoding replaces each ill-formed step
 * with U+FFFD and carries on, while decoding gives up on the whole input at the first unpaired
 * surrogate. Nothing here keeps state between calls, and empty input gives empty output both ways.
 */
#include "auth/text_codec.hpp"

#include "support/fill_message.hpp"

namespace kivo::auth {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos`, advancing it; none for an ill-formed
// sequence (then `pos` moves past its first byte).
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& pos) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the range tests below depend
  // on that.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    ++pos;
    return std::nullopt;
  }
  // A sequence cut off by the end of the text loses only its lead byte here, so the rest is
  // examined again: a final E2 82 becomes two U+FFFD, not one.
  if (pos + length > text.size()) {
    ++pos;
    return std::nullopt;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    // Only the lead is skipped when a continuation byte is missing, so the byte that broke the
    // sequence is still decoded: in E2 41 the "A" survives.
    if ((next & 0xC0u) != 0x80u) {
      ++pos;
      return std::nullopt;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (next & 0x3Fu);
  }
  // Catches what the lead byte alone cannot show: overlong forms (E0 80 80 gives 0, below 0x800),
  // surrogates (ED A0 80 gives 0xD800) and values past the last code point (F4 90 80 80 gives
  // 0x110000).
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++pos;
    return std::nullopt;
  }
  pos += length;
  return value;
}

// Writes the low byte first and drops bits above the sixteenth, so callers must split larger
// values into surrogates beforehand.
void append_unit(std::vector<std::uint8_t>& out, char32_t unit) {
  out.push_back(static_cast<std::uint8_t>(unit & 0xFFu));
  out.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFFu));
}

void append_utf8(std::string& out, char32_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else if (value < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else if (value < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (value >> 12)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (value >> 18)));
    out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

}  // namespace

std::vector<std::uint8_t> utf8_to_utf16le(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Enough for any input: a byte, valid or not, yields at most one two-byte unit, and a four-byte
  // sequence yields two units.
  out.reserve(text.size() * 2);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t value = next_scalar(text, pos).value_or(kReplacement);
    if (value < 0x10000) {
      append_unit(out, value);
    } else {
      // U+1F600 leaves offset 0xF600, whose upper ten bits are 0x3D and lower ten 0x200, giving
      // the pair D83D DE00.
      const char32_t offset = value - 0x10000;
      append_unit(out, 0xD800 + (offset >> 10));
      append_unit(out, 0xDC00 + (offset & 0x3FF));
    }
  }
  return out;
}

std::optional<std::string> utf16le_to_utf8(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(bytes[2 * i]) | (static_cast<char32_t>(bytes[2 * i + 1]) << 8);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t first = unit(i);
    // A low surrogate is legal only as the second half of a pair, which the branch below consumes,
    // so meeting one here means it is unpaired.
    if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const char32_t second = unit(i + 1);
      if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
      // Steps over the low surrogate just used; otherwise the next round would reject it as
      // unpaired.
      ++i;
    } else {
      append_utf8(out, first);
    }
  }
  return out;
}

std::string fill(std::string_view pattern, std::string_view value) {
  return support::fill_message(pattern, value);
}

}  // namespace kivo::auth
