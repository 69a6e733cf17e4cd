// The rectangle of submit_selection, read from any JSON value a page may send:
// read or refused with a description, never a crash.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_check.hpp"
#include "shell/selection_request.hpp"
#include "support/json_convert.hpp"
#include "support/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = support::parse_json(text);
  if (!value) return 0;
  const auto ordered = support::convert_json<nlohmann::ordered_json>(*value);
  auto request = shell::read_selection_request(ordered);
  if (!request) KIVO_FUZZ_CHECK(!request.error().empty(), text);
  return 0;
}
