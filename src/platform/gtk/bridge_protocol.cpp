/*
 * Carries the text protocol between a page's script and the native side, and decides which
 * addresses belong to the program. The injected script gives the page an object that posts text
 * out and takes messages in. Posted text goes through parse_page_call, which checks it field by
 * field and copies the arguments without recursion; an argument naming a channel is recognised
 * later by channel_id_of. Answers, channel messages and events travel back as one-line ASCII JSON
 * told apart by "kind". The functions share no mutable state, so their calls need no particular
 * order.
 */
#include "platform/gtk/bridge_protocol.hpp"

#include <limits>
#include <vector>

#include "platform/gtk/messages.hpp"
#include "support/json_convert.hpp"
#include "support/json_parse.hpp"

namespace kivo::platform::gtk {
namespace {

using nlohmann::ordered_json;

// Page ids are JavaScript numbers: beyond 2^53 they are no longer exact.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// A template because incoming ids sit in a sorted json value and channel ids in an ordered_json
// one. A number written with a fraction or exponent, such as 3.0, is stored as floating point and
// gets nullopt.
template <typename Json>
std::optional<std::uint64_t> positive_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.template get<std::uint64_t>();
    if (n >= 1 && n <= kMaxSafeInteger) return n;
    return std::nullopt;
  }
  // is_number_integer also holds for unsigned values, so the unsigned case has to be handled
  // before this one; otherwise a value above the int64 range would be read as signed.
  if (value.is_number_integer()) {
    const auto n = value.template get<std::int64_t>();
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

// A JSON string with its quotes and escapes is also a JavaScript literal, so a quote or backslash
// in the text cannot end the literal early.
std::string js_string(std::string_view text) { return dump(ordered_json(std::string(text))); }

// Copies the strictly read arguments into the ordered form the shell hands on,
// noting each repeated key with the pointer of its object. No recursion: a page
// may nest as deep as it likes. Containers are filled whole before any child is
// visited, so the addresses of the children stay put.
ordered_json ordered_arguments(const support::JsonDocument& document, const nlohmann::json& args,
                               std::vector<RepeatedKey>& repeated) {
  // Nodes record only the way up to the root, so a pointer is built when a repeated key needs one
  // rather than for each container.
  struct Node {
    std::size_t parent;  // index in nodes; the root is its own parent
    std::string token;   // JSON pointer token below the parent
  };
  struct Frame {
    const nlohmann::json* source;
    ordered_json* target;
    std::size_t node;
  };
  const bool any_repeated = document.has_repeated_keys();
  std::vector<Node> nodes{{0, {}}};
  // Climbs from the node to the root and then joins the tokens backwards. For {"a":{"b/c":{}}} the
  // innermost object gives "/a/b~1c", and the root gives "". Tokens must already be escaped when
  // stored.
  const auto pointer_of = [&nodes](std::size_t node) {
    std::vector<const std::string*> tokens;
    for (; node != 0; node = nodes[node].parent) tokens.push_back(&nodes[node].token);
    std::string pointer;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) pointer += "/" + **it;
    return pointer;
  };
  // Containers start empty here and are filled when their own frame is popped, which keeps this
  // copy one level deep.
  const auto shell_of = [](const nlohmann::json& value) -> ordered_json {
    if (value.is_object()) return ordered_json::object();
    if (value.is_array()) return ordered_json::array();
    return ordered_json(value);  // a scalar: no recursion
  };

  ordered_json root = shell_of(args);
  std::vector<Frame> stack{{&args, &root, 0}};
  while (!stack.empty()) {
    // Copied, not referenced: the pop below and later pushes would leave a reference dangling.
    const Frame frame = stack.back();
    stack.pop_back();
    // Holds a position instead of an address, because the target container may still move its
    // elements while it grows.
    struct Child {
      const nlohmann::json* source;
      std::size_t position;
      std::string token;
    };
    std::vector<Child> children;
    if (frame.source->is_object()) {
      auto& members = frame.target->get_ref<ordered_json::object_t&>();
      // The source keeps its members sorted by key, so the copy takes that order and not the one
      // the page wrote.
      for (const auto& [key, value] : frame.source->items()) {
        if (any_repeated && document.is_repeated(*frame.source, key)) {
          repeated.push_back({pointer_of(frame.node), key});
        }
        // The size before the insertion is the index the new member gets, so this must come before
        // the emplace.
        if (value.is_structured()) children.push_back({&value, members.size(), key});
        members.emplace(key, shell_of(value));
      }
      for (Child& child : children) {
        nodes.push_back({frame.node, json_pointer_token(child.token)});
        ordered_json& target =
            (members.begin() + static_cast<std::ptrdiff_t>(child.position))->second;
        stack.push_back({child.source, &target, nodes.size() - 1});
      }
    } else {
      auto& items = frame.target->get_ref<ordered_json::array_t&>();
      // The size is known up front, so the array is filled without reallocating.
      items.reserve(frame.source->size());
      for (std::size_t i = 0; i < frame.source->size(); ++i) {
        const nlohmann::json& value = (*frame.source)[i];
        if (value.is_structured()) children.push_back({&value, i, std::to_string(i)});
        items.push_back(shell_of(value));
      }
      for (Child& child : children) {
        // An index is digits only and needs no pointer escaping, unlike an object key.
        nodes.push_back({frame.node, std::move(child.token)});
        stack.push_back({child.source, &items[child.position], nodes.size() - 1});
      }
    }
  }
  return root;
}

// Fills the placeholders of a template in one pass, so a value that happens to
// contain a placeholder's name stays as it is.
std::string fill_placeholders(
    std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t next = std::string_view::npos;
    const std::pair<std::string_view, std::string>* found = nullptr;
    for (const auto& value : values) {
      const std::size_t where = text.find(value.first, at);
      // Picks the placeholder that occurs earliest in the remaining text. One that is absent
      // yields npos, which is never smaller, so found stays null once none are left.
      if (where < next) {
        next = where;
        found = &value;
      }
    }
    if (found == nullptr) break;
    out.append(text.substr(at, next - at));
    out += found->second;
    at = next + found->first.size();
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

}  // namespace

std::string injected_script(std::string_view label, std::string_view asset_base) {
  // The first line makes a second run in the same window do nothing. Messages delivered before the
  // page sets onmessage wait in early and are handed over in order once a function is set. A
  // handler's exception is rethrown from a microtask, so it neither stops the rest of the queue
  // nor reaches the caller of deliver. Freezing the host still lets onmessage be set, because it
  // is an accessor.
  constexpr std::string_view script = R"JS((() => {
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
  // The values arrive as complete quoted literals, which is why the placeholders stand without
  // quotes in the script.
  return fill_placeholders(script,
                           {{"ASSET_BASE", js_string(asset_base)}, {"LABEL", js_string(label)}});
}

// The id is settled first: failures before that carry no id, and later ones carry it so that the
// waiting call can be answered.
std::expected<PageCall, PageCallError> parse_page_call(std::string_view text) {
  const auto bad = [](std::optional<std::uint64_t> id, std::string_view why) {
    return std::unexpected(PageCallError{id, fill(kMalformedMessage, {why})});
  };
  const auto document = support::parse_json_document(text);
  if (!document) return bad(std::nullopt, "not JSON");
  const nlohmann::json& message = document->value();
  if (!message.is_object()) return bad(std::nullopt, "not an object");
  // Which of two ids the page waits on cannot be known: nobody to answer.
  if (document->is_repeated(message, "id")) return bad(std::nullopt, "\"id\" is repeated");
  const auto id_field = message.find("id");
  if (id_field == message.end()) return bad(std::nullopt, "no \"id\"");
  const auto id = positive_integer(*id_field);
  if (!id) return bad(std::nullopt, "\"id\" is not a positive integer");
  // Copying, comparing or writing a value recurses once per level, on
  // whichever thread a command runs; no page message comes anywhere near this.
  if (support::nests_deeper_than(message, kMaxPageMessageDepth)) {
    return bad(id, "nested deeper than " + std::to_string(kMaxPageMessageDepth) + " levels");
  }
  // A repeat of these two fields refuses the whole message, while repeats inside the arguments are
  // only recorded in repeated_keys for whoever reads them.
  for (const char* key : {"cmd", "args"}) {
    if (document->is_repeated(message, key)) {
      return bad(id, "\"" + std::string(key) + "\" is repeated");
    }
  }
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return bad(id, "\"cmd\" is not a non-empty string");
  }
  const auto args = message.find("args");
  if (args == message.end() || !args->is_object()) return bad(id, "\"args\" is not an object");
  PageCall call{*id, cmd->get<std::string>(), {}, {}};
  call.args = ordered_arguments(*document, *args, call.repeated_keys);
  return call;
}

// Only an object with this single member counts: {"__kivoChannel":7} gives 7, while a second
// member or an id of 0 gives nullopt.
std::optional<std::uint64_t> channel_id_of(const ordered_json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  const auto field = value.find("__kivoChannel");
  if (field == value.end()) return std::nullopt;
  return positive_integer(*field);
}

// Exactly one of "value" and "error" is present, chosen by ok: id 4 with ok false gives
// {"kind":"reply","id":4,"ok":false,"error":...}.
std::string reply_message(std::uint64_t id, bool ok, const ordered_json& value) {
  ordered_json message = {{"kind", "reply"}, {"id", id}, {"ok", ok}};
  message[ok ? "value" : "error"] = value;
  return dump(message);
}

// The index is the caller's to count; it is written as given.
std::string channel_message(std::uint64_t channel, std::uint64_t index,
                            const ordered_json& message) {
  return dump({{"kind", "channel"}, {"channel", channel}, {"index", index}, {"message", message}});
}

std::string channel_end_message(std::uint64_t channel, std::uint64_t count) {
  return dump({{"kind", "channel_end"}, {"channel", channel}, {"count", count}});
}

// A null payload is still written, as "payload":null.
std::string event_message(std::string_view event, const ordered_json& payload) {
  return dump({{"kind", "event"}, {"event", std::string(event)}, {"payload", payload}});
}

// Leading slashes are dropped before one is added, so "a.html", "/a.html" and "//a.html" give the
// same address, and an empty one gives the origin's root.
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
  // Without a query or fragment this is npos, and the substr below then takes the whole rest.
  const auto end = rest.find_first_of("?#");
  std::string path(rest.substr(0, end));
  if (path.empty()) path = "/";
  return path;
}

// Looks at the origin alone; the path may name something that does not exist.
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
