#include "support/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace kivo::support {

namespace {

bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// ICU takes int32_t lengths; texts here are far below that, but never overflow.
bool fits_icu(std::size_t size) {
  return size <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4);
}

}  // namespace

// ICU's UTF-8 macros use C casts inside; the warning is about their text, not ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"

bool is_white_space(char32_t code_point) {
  return u_hasBinaryProperty(static_cast<UChar32>(code_point), UCHAR_WHITE_SPACE) != 0;
}

std::string trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  // U8_NEXT/U8_PREV take int32_t-like offsets; walk in int64_t and hand them
  // windows that fit.
  int64_t begin = 0;
  while (begin < length) {
    int32_t offset = 0;
    UChar32 c = 0;
    const auto window = static_cast<int32_t>(std::min<int64_t>(length - begin, 4));
    U8_NEXT(bytes + begin, offset, window, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin += offset;
  }
  int64_t end = length;
  while (end > begin) {
    const auto window = static_cast<int32_t>(std::min<int64_t>(end - begin, 4));
    const uint8_t* base = bytes + end - window;
    int32_t offset = window;
    UChar32 c = 0;
    U8_PREV(base, 0, offset, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end -= window - offset;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::size_t count_scalar_values(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto window = static_cast<int32_t>(std::min<std::size_t>(text.size() - pos, 4));
    int32_t offset = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + pos, offset, window, c);
    (void)c;  // an ill-formed sequence still counts once, as its U+FFFD would
    pos += static_cast<std::size_t>(offset);
    ++count;
  }
  return count;
}

#pragma GCC diagnostic pop

std::string to_lower_full(std::string_view text) {
  if (text.empty() || !fits_icu(text.size())) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 → UTF-16, ill-formed sequences as U+FFFD.
  std::vector<UChar> utf16(text.size() + 1);
  int32_t utf16_length = 0;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16_length, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);

  // Full lower-case mapping in the root locale; a mapping may grow the text.
  std::vector<UChar> lower(static_cast<std::size_t>(utf16_length) + 16);
  status = U_ZERO_ERROR;
  int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                      utf16.data(), utf16_length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_length) + 1);
    status = U_ZERO_ERROR;
    lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(),
                                utf16_length, "", &status);
  }
  if (U_FAILURE(status)) return std::string(text);

  // UTF-16 → UTF-8: at most 3 bytes per UTF-16 unit.
  std::string out(static_cast<std::size_t>(lower_length) * 3, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length,
              &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80U) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The allowed range of the second byte narrows for the leads whose
    // sequences would otherwise be overlong, surrogates or past U+10FFFF.
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    if (lead >= 0xC2U && lead <= 0xDFU) {
      length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
      length = 3;
      if (lead == 0xE0U) low = 0xA0U;
      if (lead == 0xEDU) high = 0x9FU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
      length = 4;
      if (lead == 0xF0U) low = 0x90U;
      if (lead == 0xF4U) high = 0x8FU;
    } else {
      return false;
    }
    if (n - i < length) return false;
    const auto second = static_cast<unsigned char>(bytes[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_utf8_continuation(static_cast<unsigned char>(bytes[i + k]))) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace kivo::support
