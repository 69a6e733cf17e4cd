#pragma once
// The text side of the page bridge: the object injected into every page, the
// reading of what a page posts, and the messages the native side delivers.
// No GTK here, so every rule is testable without a display.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/commands.hpp"
#include "platform/types.hpp"

namespace kivo::platform::gtk {

// The name of the script message handler the injected object posts to.
inline constexpr std::string_view kMessageHandlerName = "kivo";

// The body of the function the native side calls to hand a message to the
// page; the message travels as its argument "text" (JSON text) and is parsed
// inside, so no message is ever pasted into script source.
inline constexpr std::string_view kDeliverFunctionBody =
    "const host = window.__KIVO_NATIVE__;"
    "if (host) host.deliver(JSON.parse(text));";
inline constexpr std::string_view kDeliverArgumentName = "text";

// The script that defines window.__KIVO_NATIVE__ before any page script runs.
// The label and the asset base are written as JSON string literals.
std::string injected_script(std::string_view label, std::string_view asset_base);

// One call as a page posted it.
struct PageCall {
  std::uint64_t id = 0;
  std::string command;
  nlohmann::ordered_json args;  // always an object
  // Keys written twice inside args; args keeps the last value of each.
  std::vector<RepeatedKey> repeated_keys;
};

// How deep arrays and objects may nest in a posted message, the message
// object itself counting as the first level.
inline constexpr std::size_t kMaxPageMessageDepth = 64;

// Why a posted text is not a call. When the text carried a usable id the page
// is waiting on it, so the native side answers with a rejection; otherwise
// there is nobody to answer.
struct PageCallError {
  std::optional<std::uint64_t> id;
  std::string text;
};

// Reads a posted text with the program's strict JSON rules (no byte-order mark,
// nothing after the value, no NUL byte anywhere); a repeated "id", "cmd" or
// "args" makes the call malformed. Safe at any nesting depth.
std::expected<PageCall, PageCallError> parse_page_call(std::string_view text);

// The channel number of an argument value written {"__kivoChannel": c}.
std::optional<std::uint64_t> channel_id_of(const nlohmann::ordered_json& value);

// Native -> page messages, as JSON text.
std::string reply_message(std::uint64_t id, bool ok, const nlohmann::ordered_json& value);
std::string channel_message(std::uint64_t channel, std::uint64_t index,
                            const nlohmann::ordered_json& message);
std::string channel_end_message(std::uint64_t channel, std::uint64_t count);
std::string event_message(std::string_view event, const nlohmann::ordered_json& payload);

// Page addresses of the program. Pages come from "kivo://app/", capture files
// from "asset://localhost/".
inline constexpr std::string_view kPageScheme = "kivo";
inline constexpr std::string_view kPageOrigin = "kivo://app";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetBase = "asset://localhost";

// The full address of a page given relative to the embedded page
// ("index.html?mode=ask" -> "kivo://app/index.html?mode=ask").
std::string page_address(std::string_view relative_url);

// Whether an address belongs to the program's own pages (same scheme and
// host, compared exactly; "kivo://app" alone counts too).
bool is_application_page(std::string_view uri);

// The address path after the origin, without query or fragment, still
// percent-encoded; "/" when empty. Nothing when the address is not under the
// given origin ("kivo://app", "asset://localhost").
std::optional<std::string> address_path(std::string_view uri, std::string_view origin);

// Whether a navigation target should go to the desktop's browser instead.
bool is_web_link(std::string_view uri);

}  // namespace kivo::platform::gtk
