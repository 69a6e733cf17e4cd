#pragma once
// Both ends of the answer relay: the block cutter and parser of the chat
// endpoint's event stream, and the channel messages of ask_ai with their JSON
// form.

#include <cstddef>
#include <cstdint>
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

// The longest block the answer stream may hold. The chat request asks for at
// most 4096 tokens: even the whole answer in one event, at a generous 16
// characters a token and each character written as a six-byte "\uXXXX" escape,
// stays under 400 KiB. A longer block is no answer, and refusing it keeps a
// cloud that never ends its line from growing the receive buffer.
inline constexpr std::size_t kMaxStreamBlockBytes = 1 << 20;

// Cuts the chat endpoint's event stream into blocks as its chunks arrive. A
// block is the bytes before the first "\r\n\r\n" or "\n\n" (tested in that
// order at each position). Each search resumes where the last one stopped,
// less the three bytes that could begin a delimiter the next chunk completes,
// so an event that arrives in many chunks is not scanned again for each.
class SseBlockCutter {
 public:
  void append(std::string_view chunk);
  // The next complete block, taken off the front; none until its delimiter
  // has arrived.
  std::optional<std::string> next();
  // Whether bytes after the last complete block are waiting.
  bool has_rest() const { return start_ < buffer_.size(); }
  // Those bytes, taken (the stream's last event needs no delimiter).
  std::string take_rest();
  // The bytes after the last complete block that belong to the next one
  // whatever comes: the waiting bytes less those that may begin its delimiter.
  std::size_t open_block_bytes() const { return search_from_ - start_; }
  // Every byte held, taken or not: what the cutter costs in memory.
  std::size_t buffered_bytes() const { return buffer_.size(); }
  // Positions the delimiter search has looked at so far: its cost.
  std::uint64_t bytes_examined() const { return examined_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;        // first byte not taken yet
  std::size_t search_from_ = 0;  // no delimiter begins in [start_, search_from_)
  std::uint64_t examined_ = 0;
};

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
