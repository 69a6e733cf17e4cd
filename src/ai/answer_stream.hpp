#pragma once
// Both ends of the answer relay: the block cutter and parser of the chat
// endpoint's event stream, and the channel messages of ask_ai with their JSON
// form.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/records.hpp"

namespace kivo::ai {

// ---- The event stream --------------------------------------------------------

namespace stream_event {
struct Delta {
  std::string text;
  friend bool operator==(const Delta&, const Delta&) = default;
};
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
struct Error {
  std::string message;
  std::optional<std::string> kind;
  friend bool operator==(const Error&, const Error&) = default;
};
// A block without content for the page: no data, "[DONE]", another type.
struct Ignore {
  friend bool operator==(const Ignore&, const Ignore&) = default;
};
}  // namespace stream_event

using ServerStreamEvent = std::variant<stream_event::Delta, stream_event::Done, stream_event::Error,
                                       stream_event::Ignore>;

// Takes the next complete block off the front of the buffer: the bytes before
// the first "\r\n\r\n" or "\n\n" (tested in that order at each position); none,
// leaving the buffer unchanged, when no delimiter has arrived yet.
std::optional<std::string> take_sse_block(std::string& buffer);

// One block: its "data:" lines' values, trimmed and joined with "\n", read as
// one JSON event. Fails with {"AI 返回了无法识别的内容。", "client_error"} for a
// block that is not UTF-8 or whose data is neither empty, "[DONE]" nor JSON.
std::expected<ServerStreamEvent, AiError> parse_stream_event(std::string_view block);

// ---- Channel messages --------------------------------------------------------

struct AiStreamEvent {
  std::string type;
  std::string request_id;
  std::optional<std::string> text;
  std::optional<std::string> message;
  std::optional<std::string> kind;
  std::optional<std::vector<Citation>> sources;
  friend bool operator==(const AiStreamEvent&, const AiStreamEvent&) = default;
};

AiStreamEvent done_event(std::string_view request_id);
AiStreamEvent delta_event(std::string_view request_id, std::string text);
AiStreamEvent error_event(std::string_view request_id, AiError error);
AiStreamEvent sources_event(std::string_view request_id, std::vector<Citation> sources);
AiStreamEvent cancelled_event(std::string_view request_id);

// {"type", "requestId", then "text", "message", "kind", "sources" where
// present}: absent fields are left out, never written as null.
nlohmann::ordered_json stream_event_to_json(const AiStreamEvent& event);
// Its compact text.
std::string write_stream_event(const AiStreamEvent& event);

}  // namespace kivo::ai
