// The stored-secret codec: UTF-16 little-endian bytes and UTF-8 text. Bytes
// that decode encode back to themselves, valid text survives the way through
// UTF-16 unchanged, and a secret that reads as a session writes back to a
// secret that reads as the same session.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session_store.hpp"
#include "auth/text_codec.hpp"
#include "fuzz_check.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto decoded = auth::utf16le_to_utf8(bytes)) {
    KIVO_FUZZ_CHECK(support::is_valid_utf8(*decoded), text);
    KIVO_FUZZ_CHECK(auth::utf8_to_utf16le(*decoded) == bytes, text);
  }

  const auto encoded = auth::utf8_to_utf16le(text);
  KIVO_FUZZ_CHECK(encoded.size() % 2 == 0, text);
  const auto back = auth::utf16le_to_utf8(encoded);
  KIVO_FUZZ_CHECK(back.has_value(), text);
  if (support::is_valid_utf8(text)) KIVO_FUZZ_CHECK(*back == text, text);

  if (auto session = auth::decode_session_secret(bytes)) {
    const auto secret = auth::encode_session_secret(*session);
    const auto again = auth::decode_session_secret(secret);
    KIVO_FUZZ_CHECK(again.has_value(), text);
    KIVO_FUZZ_CHECK(*again == *session, text);
  }
  return 0;
}
