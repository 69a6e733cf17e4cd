#pragma once
// The question road of ask_ai after the shell has read the current image's
// path: the request id checked and registered, the question checked, the
// knowledge bases searched, the screenshot prepared, the chat call sent, and
// the answer stream relayed to the page's channel.
//
// Messages on the channel, in this order: at most one "sources", any number
// of "delta", then exactly one of "done", "error" or "cancelled", each with the
// trimmed request id. Only the two steps before registration, and a closing
// message that cannot be delivered, reject the command.

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/ai_services.hpp"
#include "ai/answer_stream.hpp"
#include "ai/records.hpp"
#include "platform/commands.hpp"
#include "support/http_client.hpp"

namespace kivo::ai {

struct Completed {
  friend bool operator==(const Completed&, const Completed&) = default;
};
// Completed: the "done" message has gone out. Cancelled and failed are closed
// by run_question.
using QuestionOutcome = std::variant<Completed, Cancelled, AiError>;

// Resolves (the page's call gets null) once the closing message is delivered;
// rejects with a plain text for a bad request id, a broken registry lock, or
// an undeliverable closing message ("无法更新问答界面：{}").
std::expected<void, std::string> run_question(const AiServices& state,
                                              const std::filesystem::path& image_path,
                                              AskAiRequest request,
                                              const platform::ChannelPtr& channel);

// Everything between registration and the closing message.
QuestionOutcome answer_question(const AiServices& state, const std::filesystem::path& image_path,
                                const std::string& conversation_id,
                                std::vector<AiChatTurn> messages,
                                std::vector<std::string> knowledge_base_ids,
                                const std::string& request_id, std::stop_token token,
                                const platform::ChannelPtr& channel);

// The answer relay over the bytes of a success reply, chunk by chunk: each
// complete block is parsed and handled at once; one "delta" per block with
// text; the stream's "done" sends "done" and ends the reading (nothing after
// it is parsed); at the end of the body the rest is parsed as one last block,
// then "done" follows when text came, else the answer fails as
// "empty_response". A failed send of "delta" or "done" ends it as cancelled.
// A block longer than kMaxStreamBlockBytes, complete or not, ends it with
// "AI 返回了无法识别的内容。" as soon as it is that long, so the bytes held stay
// within that bound and one chunk.
class AnswerRelay {
 public:
  AnswerRelay(std::string request_id, platform::ChannelPtr channel)
      : request_id_(std::move(request_id)), channel_(std::move(channel)) {}

  // Appends the chunk and handles every complete block; an outcome ends the
  // answer and nothing more may be fed.
  std::optional<QuestionOutcome> feed(std::string_view chunk);
  // The body has ended.
  QuestionOutcome finish();
  // The bytes of the stream held now.
  std::size_t buffered_bytes() const { return cutter_.buffered_bytes(); }

 private:
  std::optional<QuestionOutcome> handle(std::string_view block);

  std::string request_id_;
  platform::ChannelPtr channel_;
  SseBlockCutter cutter_;
  bool text_relayed_ = false;
};

// The loop over a success reply's event stream: one "delta" per block with
// text, "done" at the stream's "done" (nothing after it is read) or at its end
// when text came; an end without text fails as "empty_response".
QuestionOutcome relay_answer_stream(support::HttpResponse response, const std::string& request_id,
                                    std::stop_token token, const platform::ChannelPtr& channel);

}  // namespace kivo::ai
