// What a page posts to the native side. Any text is either refused (with the
// page's id when it carried a usable one) or read as a call whose fields keep
// their rules; a call written out again reads back to the same call.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "platform/gtk/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::platform::gtk;
  using nlohmann::ordered_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

  auto call = parse_page_call(text);
  if (!call) {
    KIVO_FUZZ_CHECK(!call.error().text.empty(), text);
    if (call.error().id) {
      KIVO_FUZZ_CHECK(*call.error().id >= 1 && *call.error().id <= kMaxSafeInteger, text);
    }
    return 0;
  }
  KIVO_FUZZ_CHECK(call->id >= 1 && call->id <= kMaxSafeInteger, text);
  KIVO_FUZZ_CHECK(!call->command.empty(), text);
  KIVO_FUZZ_CHECK(call->args.is_object(), text);
  for (const auto& [key, value] : call->args.items()) (void)channel_id_of(value);

  ordered_json message = ordered_json::object();
  message["id"] = call->id;
  message["cmd"] = call->command;
  message["args"] = call->args;
  const std::string written = message.dump();
  auto again = parse_page_call(written);
  KIVO_FUZZ_CHECK(again.has_value(), written);
  KIVO_FUZZ_CHECK(again->id == call->id, written);
  KIVO_FUZZ_CHECK(again->command == call->command, written);
  KIVO_FUZZ_CHECK(again->args == call->args, written);

  // The reply to it is JSON the page can read.
  KIVO_FUZZ_CHECK(!ordered_json::parse(reply_message(call->id, true, call->args), nullptr, false)
                       .is_discarded(),
                  written);
  return 0;
}
