/*
 * Text helpers for request paths and messages: cutting off the query, percent-decoding, repairing
 * UTF-8 and filling message templates. The strict decoder gives up at the first bad escape, while
 * the lenient one copies it through unchanged. Decoding can yield arbitrary bytes, so a caller
 * that needs valid text runs utf8_lossy afterwards, not before. The functions share no state.
 */
#include "config/text_util.hpp"

#include <cstdint>
#include <initializer_list>

#include "support/fill_message.hpp"

namespace kivo::config {
namespace {

// Returns -1 for a non-digit, since 0 is a valid value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape at text[i] (text[i] == '%'); -1 when it is not a valid escape.
int escape_at(std::string_view text, std::size_t i) {
  // Two characters must follow the percent sign: "%4" at the end of the text is no escape.
  if (i + 2 >= text.size()) return -1;
  const int high = hex_value(text[i + 1]);
  const int low = hex_value(text[i + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

}  // namespace

std::string_view strip_query_and_fragment(std::string_view path) {
  const std::size_t end = path.find_first_of("?#");
  return end == std::string_view::npos ? path : path.substr(0, end);
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int value = escape_at(text, i);
    if (value < 0) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Together with the loop's own step this passes the whole escape. Decoded output is not
    // scanned again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int value = text[i] == '%' ? escape_at(text, i) : -1;
    // Only the percent sign itself is copied, and scanning resumes right after it: "%%41" becomes
    // "%A".
    if (value < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  while (i < n) {
    const std::uint8_t lead = byte(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (Unicode Table 3-7).
    std::size_t length = 0;
    // The narrowed bounds below keep out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4).
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3;
      second_low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3;
      second_high = 0x9F;
    } else if (lead == 0xF0) {
      length = 4;
      second_low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4;
      second_high = 0x8F;
    }
    // The lead byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above.
    // Each such byte gets its own replacement.
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Consume the longest valid prefix; an incomplete or broken sequence becomes one U+FFFD.
    std::size_t consumed = 1;
    bool complete = true;
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= n) {
        complete = false;
        break;
      }
      const std::uint8_t b = byte(i + k);
      const std::uint8_t low = k == 1 ? second_low : 0x80;
      const std::uint8_t high = k == 1 ? second_high : 0xBF;
      // The offending byte is not consumed, because it may start a character of its own. E2 82 41
      // gives one replacement for the first two bytes, and then "A".
      if (b < low || b > high) {
        complete = false;
        break;
      }
      ++consumed;
    }
    if (complete) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    // At least 1, so the loop moves forward even when the second byte is already wrong.
    i += consumed;
  }
  return out;
}

std::string fill_message(std::string_view message_template, std::string_view first) {
  // The qualifier matters: an unqualified call would pick this very function and recurse without
  // end.
  return support::fill_message(message_template, first);
}

std::string fill_message(std::string_view message_template, std::string_view first,
                         std::string_view second) {
  return support::fill_message(message_template, first, second);
}

}  // namespace kivo::config
