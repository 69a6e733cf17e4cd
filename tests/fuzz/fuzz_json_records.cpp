// The strict JSON parser, the compact writer and the record readers: whatever
// the text, nothing crashes, and what reads also writes and reads back to the
// same value.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai/records.hpp"
#include "auth/records.hpp"
#include "fuzz_check.hpp"
#include "support/json_convert.hpp"
#include "support/json_parse.hpp"
#include "support/json_record.hpp"
#include "support/json_write.hpp"

namespace {

using namespace kivo;

template <typename T>
void check_record(std::string_view text) {
  auto first = support::parse_record<T>(text);
  if (!first) return;
  const std::string written = support::write_record(*first);
  auto second = support::parse_record<T>(written);
  KIVO_FUZZ_CHECK(second.has_value(), written);
  KIVO_FUZZ_CHECK(*second == *first, written);
  KIVO_FUZZ_CHECK(support::write_record(*second) == written, written);
}

void check_value(std::string_view text) {
  auto value = support::parse_json(text);
  if (!value) return;
  const std::string written = support::write_json(*value);
  auto again = support::parse_json(written);
  KIVO_FUZZ_CHECK(again.has_value(), written);
  KIVO_FUZZ_CHECK(*again == *value, written);
  KIVO_FUZZ_CHECK(support::write_json(*again) == written, written);

  // A page's argument arrives as an ordered value; its readers take it as it is.
  const auto ordered = support::convert_json<nlohmann::ordered_json>(*value);
  KIVO_FUZZ_CHECK(support::convert_json<nlohmann::json>(ordered) == *value, written);
  auto request = ai::read_ask_ai_request(ordered);
  auto same = ai::read_ask_ai_request(*value);
  KIVO_FUZZ_CHECK(request.has_value() == same.has_value(), written);
  if (request) KIVO_FUZZ_CHECK(*request == *same, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_value(text);
  check_record<auth::StoredSession>(text);
  check_record<auth::AuthSessionResponse>(text);
  check_record<auth::TokenPair>(text);
  check_record<auth::VerificationSendResponse>(text);
  check_record<auth::AuthState>(text);
  check_record<ai::AskAiRequest>(text);
  check_record<ai::KnowledgeListResponse>(text);
  check_record<ai::KnowledgeSearchResponse>(text);
  check_record<ai::KnowledgeBaseItem>(text);
  check_record<ai::OcrResponse>(text);
  check_record<ai::Citation>(text);
  return 0;
}
