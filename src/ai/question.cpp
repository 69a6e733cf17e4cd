/*
 * Carries one question from the page through to its closing message. run_question registers the
 * request and calls answer_question, which checks the input, searches the knowledge bases,
 * prepares the screenshot, sends the chat call and hands the reply to AnswerRelay, which cuts it
 * into events for the channel. A stage can end the question early with a QuestionOutcome:
 * Cancelled or an AiError. A completed answer has already sent its done event, so run_question
 * sends a closing message for the other two outcomes alone.
 */
#include "ai/question.hpp"

#include <optional>
#include <utility>

#include "ai/ai_services.hpp"
#include "ai/answer_stream.hpp"
#include "ai/channel_send.hpp"
#include "ai/chat_request.hpp"
#include "ai/gateway.hpp"
#include "ai/knowledge_search.hpp"
#include "ai/messages.hpp"
#include "ai/request_ids.hpp"
#include "ai/request_registry.hpp"
#include "ai/screenshot.hpp"
#include "ai/text_util.hpp"
#include "support/json_write.hpp"

namespace kivo::ai {
namespace {

QuestionOutcome failed(AiError error) { return QuestionOutcome{std::move(error)}; }

// A block of the answer stream longer than any answer: not one the cloud
// meant to send.
QuestionOutcome too_long() { return failed(client_error_from_str(kUnrecognisedAnswer)); }

QuestionOutcome from_failure(StepFailure failure) {
  if (is_cancelled(failure)) return Cancelled{};
  return failed(std::get<AiError>(std::move(failure)));
}

// The registration of a question, removed on every way out.
class Registration {
 public:
  Registration(const AiServices& state, AiRequestTicket ticket)
      : state_(state), ticket_(std::move(ticket)) {}
  ~Registration() { finish(); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  const AiRequestTicket& ticket() const { return ticket_; }
  // Takes effect once: run_question calls it early, and the destructor calls it again.
  void finish() {
    if (finished_) return;
    finished_ = true;
    finish_ai_request(state_, ticket_);
  }

 private:
  AiServices state_;
  AiRequestTicket ticket_;
  bool finished_ = false;
};

}  // namespace

// Returns nullopt to go on reading and an outcome to end the stream. A failed send to the channel
// ends it as Cancelled, not as an error.
std::optional<QuestionOutcome> AnswerRelay::handle(std::string_view block) {
  if (block.size() > kMaxStreamBlockBytes) return too_long();
  auto parsed = parse_stream_event(block);
  if (!parsed) return failed(std::move(parsed.error()));
  ServerStreamEvent& event = *parsed;
  if (auto* delta = std::get_if<stream_event::Delta>(&event)) {
    if (delta->text.empty()) return std::nullopt;
    // finish() reads this flag to tell an answer that merely lacks its done event from one that
    // brought no text. Empty deltas have returned above and do not set it.
    text_relayed_ = true;
    if (!send_stream_event(channel_, delta_event(request_id_, std::move(delta->text)))) {
      return Cancelled{};
    }
    return std::nullopt;
  }
  if (std::holds_alternative<stream_event::Done>(event)) {
    if (!send_stream_event(channel_, done_event(request_id_))) return Cancelled{};
    return Completed{};
  }
  if (auto* error = std::get_if<stream_event::Error>(&event)) {
    return failed(AiError{std::move(error->message), std::move(error->kind)});
  }
  return std::nullopt;
}

// A chunk may end in the middle of a block. Given one and a half blocks, the loop handles the
// first, and the cutter keeps the half until a later chunk completes it.
std::optional<QuestionOutcome> AnswerRelay::feed(std::string_view chunk) {
  cutter_.append(chunk);
  // Every complete block of this chunk is handled before the next wait.
  while (auto block = cutter_.next()) {
    if (auto outcome = handle(*block)) return outcome;
  }
  // Refused before its end arrives: a line that never ends must not grow.
  if (cutter_.open_block_bytes() > kMaxStreamBlockBytes) return too_long();
  return std::nullopt;
}

// Called when the body has ended without an outcome. A done or error event in the rest decides;
// otherwise a reply that brought text counts as complete, and one without text becomes the
// empty-answer error.
QuestionOutcome AnswerRelay::finish() {
  // The last event needs no delimiter.
  if (cutter_.has_rest()) {
    const std::string rest = cutter_.take_rest();
    if (auto outcome = handle(rest)) return std::move(*outcome);
  }
  if (text_relayed_) {
    if (!send_stream_event(channel_, done_event(request_id_))) return Cancelled{};
    return Completed{};
  }
  return failed(ai_error_new(kKindEmptyResponse, kEmptyAnswer));
}

QuestionOutcome relay_answer_stream(support::HttpResponse response, const std::string& request_id,
                                    std::stop_token token, const platform::ChannelPtr& channel) {
  AnswerRelay relay(request_id, channel);
  for (;;) {
    auto chunk = next_chunk_or_cancel(token, response);
    // Two layers: a failed result is a cancellation or a read failure, while a result holding no
    // string is the end of the body.
    if (!chunk) return from_failure(std::move(chunk.error()));
    if (!*chunk) return relay.finish();
    if (auto outcome = relay.feed(**chunk)) return std::move(*outcome);
  }
}

// The ids and turns are checked before the first network call, so a malformed question starts no
// search. The order matters later too: the sources reach the channel before any answer text.
QuestionOutcome answer_question(const AiServices& state, const std::filesystem::path& image_path,
                                const std::string& conversation_id,
                                std::vector<AiChatTurn> messages,
                                std::vector<std::string> knowledge_base_ids,
                                const std::string& request_id, std::stop_token token,
                                const platform::ChannelPtr& channel) {
  auto conversation = checked_id(conversation_id);
  if (!conversation) return failed(client_error_from_string(conversation_id_invalid_message()));

  auto turns = normalize_chat_turns(std::move(messages));
  if (!turns) return failed(client_error_from_string(std::move(turns.error())));
  auto ids = normalize_knowledge_base_ids(std::move(knowledge_base_ids));
  if (!ids) return failed(client_error_from_string(std::move(ids.error())));

  std::string knowledge_context;
  // Without chosen bases there is neither a search nor a sources event, and the context stays
  // empty. The query is the last turn, which normalize_chat_turns requires to be the user's.
  if (!ids->empty()) {
    auto found = search_knowledge(state.ai_client, *state.auth, turns->back().content, *ids, token);
    if (!found) return from_failure(std::move(found.error()));
    if (!send_stream_event(channel, sources_event(request_id, found->citations))) {
      return Cancelled{};
    }
    knowledge_context = std::move(found->text);
  }

  // The last look at the token before the uninterrupted image work; it also covers a question that
  // made no search.
  if (token.stop_requested()) return Cancelled{};

  // Not interrupted: the preparation keeps this thread until it is done.
  auto data_url = prepare_capture_image(state, image_path);
  if (!data_url) return failed(std::move(data_url.error()));

  nlohmann::json body = build_chat_body(std::move(*turns), *data_url, knowledge_context);
  data_url->clear();
  {
    // A trial serialisation to measure the body; exactly kMaxRequestBodyBytes still passes. The
    // enclosing braces free this text before the send writes the body out again, so the two copies
    // are not held at once.
    auto text = chat_body_error(support::write_json(body));
    if (!text) return failed(std::move(text.error()));
    if (text->size() > kMaxRequestBodyBytes) return failed(client_error_from_str(kImageTooLarge));
  }

  const GatewayCall call{std::string(kChatStreamPath), std::move(body), request_id, *conversation,
                         std::string(kPurposeChat)};
  auto response = send_or_cancel(token, state.ai_client, *state.auth, call);
  if (!response) return from_failure(std::move(response.error()));
  const int status = response->status();
  if (status < 200 || status > 299) {
    // Read to its end whatever happens to the token: the page is told why.
    return failed(read_ai_error(std::move(*response)));
  }
  return relay_answer_stream(std::move(*response), request_id, std::move(token), channel);
}

// An invalid id or a refused registration is returned as text, without a closing event. After
// registration, failures go to the channel as a closing event, and an error is returned only if
// that event cannot be sent.
std::expected<void, std::string> run_question(const AiServices& state,
                                              const std::filesystem::path& image_path,
                                              AskAiRequest request,
                                              const platform::ChannelPtr& channel) {
  auto request_id = checked_id(request.request_id);
  if (!request_id) return std::unexpected(request_id_invalid_message());
  auto ticket = begin_ai_request(state, *request_id);
  if (!ticket) return std::unexpected(std::move(ticket.error()));

  // From here on this question is the registered request.
  Registration registration(state, std::move(*ticket));
  QuestionOutcome outcome = Cancelled{};
  try {
    outcome = answer_question(state, image_path, request.conversation_id,
                              std::move(request.messages), std::move(request.knowledge_base_ids),
                              *request_id, registration.ticket().token, channel);
  } catch (...) {
    // Only exhausted memory gets here; the page is still owed its closing
    // message.
    outcome = failed(ai_error_new(kKindInternalError, kServiceUnavailable));
  }
  // The entry goes before the closing message, so a newer question can
  // register while this one's last message is on its way.
  registration.finish();

  std::optional<AiStreamEvent> closing;
  if (std::holds_alternative<Cancelled>(outcome)) {
    closing = cancelled_event(*request_id);
  } else if (auto* error = std::get_if<AiError>(&outcome)) {
    closing = error_event(*request_id, std::move(*error));
  }
  if (closing) {
    if (auto sent = send_stream_event(channel, *closing); !sent) {
      // With the send error "x" the caller gets "无法更新问答界面：x".
      return std::unexpected(fill(kCannotUpdateAnswerView, sent.error()));
    }
  }
  return {};
}

}  // namespace kivo::ai
