#include "platform/gtk/bridge_protocol.hpp"

#include <limits>

#include "platform/gtk/messages.hpp"
#include "support/json_convert.hpp"

namespace kivo::platform::gtk {
namespace {

using nlohmann::ordered_json;

// Page ids are JavaScript numbers: beyond 2^53 they are no longer exact.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

std::optional<std::uint64_t> positive_integer(const ordered_json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n >= 1 && n <= kMaxSafeInteger) return n;
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 1 && static_cast<std::uint64_t>(n) <= kMaxSafeInteger) {
      return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::string dump(const ordered_json& value) {
  // ensure_ascii keeps U+2028/U+2029 and friends out of the text entirely;
  // replace keeps an invalid UTF-8 string from throwing.
  return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

std::string js_string(std::string_view text) { return dump(ordered_json(std::string(text))); }

}  // namespace

std::string injected_script(std::string_view label, std::string_view asset_base) {
  std::string script = R"JS((() => {
  if (window.__KIVO_NATIVE__) return;
  const channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.kivo;
  const early = [];
  let receiver = null;
  const handOver = (message) => {
    try {
      receiver(message);
    } catch (error) {
      queueMicrotask(() => { throw error; });
    }
  };
  const host = {
    post(text) {
      if (!channel) throw new Error('native bridge unavailable');
      channel.postMessage(String(text));
    },
    deliver(message) {
      if (receiver) handOver(message);
      else early.push(message);
    },
  };
  Object.defineProperty(host, 'label', {value: LABEL, enumerable: true});
  Object.defineProperty(host, 'assetBase', {value: ASSET_BASE, enumerable: true});
  Object.defineProperty(host, 'onmessage', {
    enumerable: true,
    get() { return receiver; },
    set(fn) {
      receiver = typeof fn === 'function' ? fn : null;
      while (receiver && early.length > 0) handOver(early.shift());
    },
  });
  Object.defineProperty(window, '__KIVO_NATIVE__', {value: Object.freeze(host)});
})();
)JS";
  const auto replace = [&script](std::string_view key, const std::string& value) {
    const auto at = script.find(key);
    script.replace(at, key.size(), value);
  };
  replace("LABEL", js_string(label));
  replace("ASSET_BASE", js_string(asset_base));
  return script;
}

std::expected<PageCall, PageCallError> parse_page_call(std::string_view text) {
  const auto bad = [](std::optional<std::uint64_t> id, std::string_view why) {
    return std::unexpected(PageCallError{id, fill(kMalformedMessage, {why})});
  };
  ordered_json message = ordered_json::parse(text, nullptr, false);
  if (message.is_discarded()) return bad(std::nullopt, "not JSON");
  if (!message.is_object()) return bad(std::nullopt, "not an object");
  const auto id_field = message.find("id");
  if (id_field == message.end()) return bad(std::nullopt, "no \"id\"");
  const auto id = positive_integer(*id_field);
  if (!id) return bad(std::nullopt, "\"id\" is not a positive integer");
  // Copying, comparing or writing a value recurses once per level, on
  // whichever thread a command runs; no page message comes anywhere near this.
  if (support::nests_deeper_than(message, kMaxPageMessageDepth)) {
    return bad(id, "nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels");
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return bad(id, "\"cmd\" is not a non-empty string");
  }
  const auto args = message.find("args");
  if (args == message.end() || !args->is_object()) return bad(id, "\"args\" is not an object");
  return PageCall{*id, cmd->get<std::string>(), std::move(*args)};
}

std::optional<std::uint64_t> channel_id_of(const ordered_json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto field = value.find("__kivoChannel");
  if (field == value.end()) return std::nullopt;
  return positive_integer(*field);
}

std::string reply_message(std::uint64_t id, bool ok, const ordered_json& value) {
  ordered_json message = {{"kind", "reply"}, {"id", id}, {"ok", ok}};
  message[ok ? "value" : "error"] = value;
  return dump(message);
}

std::string channel_message(std::uint64_t channel, std::uint64_t index,
                            const ordered_json& message) {
  return dump({{"kind", "channel"}, {"channel", channel}, {"index", index}, {"message", message}});
}

std::string channel_end_message(std::uint64_t channel, std::uint64_t count) {
  return dump({{"kind", "channel_end"}, {"channel", channel}, {"count", count}});
}

std::string event_message(std::string_view event, const ordered_json& payload) {
  return dump({{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}});
}

std::string page_address(std::string_view relative_url) {
  while (!relative_url.empty() && relative_url.front() == '/') relative_url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(relative_url);
}

std::optional<std::string> address_path(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  // "kivo://application/..." must not pass for "kivo://app".
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') {
    return std::nullopt;
  }
  const auto end = rest.find_first_of("?#");
  std::string path(rest.substr(0, end));
  if (path.empty()) path = "/";
  return path;
}

bool is_application_page(std::string_view uri) {
  return address_path(uri, kPageOrigin).has_value();
}

bool is_web_link(std::string_view uri) {
  const auto lower_starts = [uri](std::string_view prefix) {
    if (uri.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = uri[i];
      const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (l != prefix[i]) return false;
    }
    return true;
  };
  return lower_starts("http://") || lower_starts("https://");
}

}  // namespace kivo::platform::gtk
