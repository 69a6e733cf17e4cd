/*
 * Converts between raw bytes and padded Base64 by handing slices of the input to OpenSSL's block
 * functions. Both directions size the output string for the whole input first, let each slice
 * write at the running offset, and then cut the string to the bytes that count. Decoding checks
 * length, padding and alphabet before OpenSSL sees the text.
 */
#include "support/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace kivo::support {

namespace {

// EVP_EncodeBlock/EVP_DecodeBlock take int lengths: work in slices whose size is
// a multiple of 3 (encoding) or 4 (decoding), so slices join without seams.
constexpr std::size_t kEncodeSlice = 3 * 1024 * 1024;
constexpr std::size_t kDecodeSlice = 4 * 1024 * 1024;

bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kEncodeSlice) {
    const std::size_t n = std::min(kEncodeSlice, bytes.size() - pos);
    const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                         reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                                         static_cast<int>(n));
    written += static_cast<std::size_t>(produced);
  }
  out.resize(written);
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("base64 text length is not a multiple of 4");
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  // A "=" further left is not counted and fails the loop below: "AB=C" counts one padding
  // character, yet the "=" at index 2 is still tested and refused.
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_alphabet(static_cast<unsigned char>(text[i]))) {
      return std::unexpected("base64 text holds an invalid character");
    }
  }
  // EVP_DecodeBlock would also skip blanks; the checks above refuse them first.
  std::string out;
  // Room for the padded positions too: "TQ==" decodes to 3 bytes, and taking off the 2 padded ones
  // leaves "M".
  out.resize(text.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += kDecodeSlice) {
    const std::size_t n = std::min(kDecodeSlice, text.size() - pos);
    const int produced = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                         reinterpret_cast<const unsigned char*>(text.data() + pos),
                                         static_cast<int>(n));
    if (produced < 0) return std::unexpected("base64 text is malformed");
    written += static_cast<std::size_t>(produced);
  }
  // EVP_DecodeBlock counts the padded positions as zero bytes.
  out.resize(written - padding);
  return out;
}

}  // namespace kivo::support
