/*
 * Cuts the answer's byte stream into blocks, reads each block as one typed event, and builds the
 * messages for the page with their JSON form. A reader appends a chunk, calls next until it gives
 * nothing, and after the last chunk takes the rest; each block then goes through
 * parse_stream_event. The cutter works with two offsets into one buffer, where start_ never passes
 * search_from_ and search_from_ never passes the buffer's end. The message builders share event_of
 * and set just the fields their type needs.
 */
#include "ai/answer_stream.hpp"

#include <algorithm>
#include <utility>

#include "ai/messages.hpp"
#include "ai/text_util.hpp"
#include "support/json_parse.hpp"
#include "support/json_write.hpp"
#include "support/unicode.hpp"

namespace kivo::ai {
namespace {

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

std::unexpected<AiError> unrecognised() {
  return std::unexpected(client_error_from_str(kUnrecognisedAnswer));
}

// The optional fields stay unset here, and stream_event_to_json leaves out what is unset.
AiStreamEvent event_of(std::string_view type, std::string_view request_id) {
  AiStreamEvent event;
  event.type = std::string(type);
  event.request_id = std::string(request_id);
  return event;
}

// The joined values of the block's "data:" lines.
std::string joined_data(std::string_view block) {
  std::string data;
  bool first = true;
  std::size_t start = 0;
  // The bound includes the size itself: after a trailing "\n" the start equals the size, and one
  // last empty line is looked at before the loop breaks.
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = block.size();
    std::string_view line = block.substr(start, end - start);
    // A "\r" right before the "\n" belongs to the line end; trimming removes
    // it from a value anyway.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kDataPrefix)) {
      // A flag marks the first value because the joined text may still be empty after it: "data:"
      // followed by "data: x" gives "\nx", not "x".
      if (!first) data += '\n';
      first = false;
      data += support::trim_white_space(line.substr(kDataPrefix.size()));
    }
    if (last) break;
    start = end + 1;
  }
  return data;
}

}  // namespace

void SseBlockCutter::append(std::string_view chunk) {
  // What was taken goes now; what is left is at most the partial block, so
  // this moves few bytes.
  if (start_ > 0) {
    // Both offsets move back by the bytes erased, so 10 and 12 become 0 and 2. The subtraction
    // cannot wrap, as search_from_ is never below start_.
    buffer_.erase(0, start_);
    search_from_ -= start_;
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::optional<std::string> SseBlockCutter::next() {
  constexpr std::string_view kCrLf = "\r\n\r\n";
  constexpr std::string_view kLf = "\n\n";
  const std::string_view view(buffer_);
  for (std::size_t i = search_from_; i < view.size(); ++i) {
    ++examined_;
    std::size_t delimiter = 0;
    if (view.substr(i, kCrLf.size()) == kCrLf) {
      delimiter = kCrLf.size();
    } else if (view.substr(i, kLf.size()) == kLf) {
      delimiter = kLf.size();
    } else {
      continue;
    }
    // The block is a copy, since the view into the buffer does not outlive the next append. The
    // delimiter is skipped and belongs to no block.
    std::string block(view.substr(start_, i - start_));
    start_ = i + delimiter;
    search_from_ = start_;
    return block;
  }
  // A delimiter may begin in the last bytes and end in the next chunk.
  const std::size_t undecided = std::min(view.size() - start_, kCrLf.size() - 1);
  // With "data: x\r\n\r" waiting, the last 3 of 10 bytes are undecided and the search resumes at
  // 7, where a following "\n" completes the delimiter. The minimum keeps the offset from falling
  // before start_ when fewer than three bytes wait.
  search_from_ = view.size() - undecided;
  return std::nullopt;
}

// Takes everything from start_ on without looking for delimiters, so next must have been called
// until it gave nothing, or complete blocks come out joined. The count of examined positions
// carries on.
std::string SseBlockCutter::take_rest() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  search_from_ = 0;
  return rest;
}

std::expected<ServerStreamEvent, AiError> parse_stream_event(std::string_view block) {
  // The whole block is checked, so an ill-formed byte fails it even on a line that carries no
  // data.
  if (!support::is_valid_utf8(block)) return unrecognised();
  const std::string data = joined_data(block);
  if (data.empty() || data == kDoneMarker) return stream_event::Ignore{};
  auto value = support::parse_json(data);
  if (!value) return unrecognised();
  // Valid JSON of an unexpected shape, such as a bare number or an object without a string "type",
  // is skipped and does not end in a failure.
  if (!value->is_object()) return stream_event::Ignore{};
  const auto type = value->find("type");
  if (type == value->end() || !type->is_string()) return stream_event::Ignore{};
  const auto& name = type->get_ref<const std::string&>();
  if (name == "done") return stream_event::Done{};
  if (name == "delta") {
    const auto text = value->find("text");
    // A delta without a text string counts as an empty delta, so the stream goes on.
    if (text == value->end() || !text->is_string()) return stream_event::Delta{};
    return stream_event::Delta{text->get<std::string>()};
  }
  if (name == "error") {
    stream_event::Error error;
    if (const auto message = value->find("message");
        message != value->end() && message->is_string()) {
      error.message = support::trim_white_space(message->get_ref<const std::string&>());
    }
    // A missing, non-string or blank message gets the fixed text, so an error event has words to
    // show; a missing kind stays absent.
    if (error.message.empty()) error.message = std::string(kServiceUnavailable);
    if (const auto kind = value->find("kind"); kind != value->end() && kind->is_string()) {
      error.kind = kind->get<std::string>();
    }
    return error;
  }
  return stream_event::Ignore{};
}

AiStreamEvent done_event(std::string_view request_id) { return event_of("done", request_id); }

AiStreamEvent delta_event(std::string_view request_id, std::string text) {
  AiStreamEvent event = event_of("delta", request_id);
  event.text = std::move(text);
  return event;
}

AiStreamEvent error_event(std::string_view request_id, AiError error) {
  AiStreamEvent event = event_of("error", request_id);
  event.message = std::move(error.message);
  event.kind = std::move(error.kind);
  return event;
}

AiStreamEvent sources_event(std::string_view request_id, std::vector<Citation> sources) {
  AiStreamEvent event = event_of("sources", request_id);
  event.sources = std::move(sources);
  return event;
}

AiStreamEvent cancelled_event(std::string_view request_id) {
  return event_of("cancelled", request_id);
}

nlohmann::ordered_json stream_event_to_json(const AiStreamEvent& event) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["type"] = event.type;
  object["requestId"] = event.request_id;
  // Presence decides, not content: a delta with an empty text still writes "text" as "".
  if (event.text) object["text"] = *event.text;
  if (event.message) object["message"] = *event.message;
  if (event.kind) object["kind"] = *event.kind;
  if (event.sources) object["sources"] = citations_to_json(*event.sources);
  return object;
}

std::string write_stream_event(const AiStreamEvent& event) {
  return support::write_json(stream_event_to_json(event));
}

}  // namespace kivo::ai
