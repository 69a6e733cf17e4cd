// The cloud's error bodies, as the AI side and the account side read them:
// any status with any body gives a failure with a message, and the AI side's
// rejection object reads back to the same failure.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai/ai_error.hpp"
#include "auth/cloud.hpp"
#include "fuzz_check.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  if (size < 2) return 0;
  // The first two bytes are the status, the rest the body.
  const auto status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto parsed = support::parse_json(body);
  const nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json(nullptr);

  const ai::AiError error = ai::ai_error_from_reply(status, value);
  KIVO_FUZZ_CHECK(!error.message.empty(), body);
  KIVO_FUZZ_CHECK(error.kind.has_value(), body);
  KIVO_FUZZ_CHECK(support::is_valid_utf8(error.message), body);

  const std::string written = support::write_json(ai::write_ai_error(error));
  auto back = support::parse_json(written);
  KIVO_FUZZ_CHECK(back.has_value(), written);
  KIVO_FUZZ_CHECK(back->at("message") == error.message, written);
  KIVO_FUZZ_CHECK(back->at("kind") == *error.kind, written);

  if (auto message = auth::api_error_message(value)) {
    KIVO_FUZZ_CHECK(support::is_valid_utf8(*message), body);
  }
  return 0;
}
