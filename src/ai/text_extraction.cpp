/*
 * Reads the text out of the current screenshot: the id is checked and registered, the image
 * prepared, the request sent, and the reply parsed and trimmed. The inner step reports
 * cancellation and errors as one failure type; the outer one owns the registration, removes it
 * after success, failure or exception, and turns cancellation into an error of its own kind for
 * the caller.
 */
#include "ai/text_extraction.hpp"

#include <utility>

#include "ai/ai_services.hpp"
#include "ai/gateway.hpp"
#include "ai/messages.hpp"
#include "ai/records.hpp"
#include "ai/request_ids.hpp"
#include "ai/request_registry.hpp"
#include "ai/screenshot.hpp"
#include "support/json_write.hpp"
#include "support/unicode.hpp"

namespace kivo::ai {
namespace {

std::unexpected<StepFailure> failed(AiError error) {
  return std::unexpected(StepFailure{std::move(error)});
}

}  // namespace

nlohmann::json build_ocr_body(std::string_view data_url) {
  nlohmann::json body = nlohmann::json::object();
  body["image"] = {{"dataUrl", data_url}};
  body["prompt"] = kOcrPrompt;
  return body;
}

std::expected<std::string, StepFailure> recognise_text(const AiServices& state,
                                                       const std::filesystem::path& image_path,
                                                       const std::string& request_id,
                                                       std::stop_token token) {
  auto data_url = prepare_capture_image(state, image_path);
  if (!data_url) return failed(std::move(data_url.error()));
  nlohmann::json body = build_ocr_body(*data_url);
  data_url->clear();
  // Measures the whole serialised body, with the prompt, JSON syntax and base64 growth included,
  // so an oversized request is refused before it is sent.
  if (support::write_json(body).size() > kMaxRequestBodyBytes) {
    return failed(client_error_from_str(kImageTooLarge));
  }

  const GatewayCall call{std::string(kOcrPath), std::move(body), request_id, request_id,
                         std::string(kPurposeOcr)};
  // The token is first consulted here, so a stop requested while the screenshot was being prepared
  // takes effect at this call at the earliest.
  auto response = send_or_cancel(token, state.ai_client, *state.auth, call);
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = response->status();
  // Any status outside 200 to 299 hands the reply over to be read as an error and is not parsed as
  // a result.
  if (status < 200 || status > 299) return failed(read_ai_error(std::move(*response)));

  // Past the reply head the extraction ends with its text or its reading
  // failure, whatever happens to the token.
  auto bytes = response->read_all(std::stop_token{});
  if (!bytes) return failed(client_error_from_str(kCannotReadOcrResult));
  auto parsed = parse_ocr_response(*bytes);
  if (!parsed) return failed(client_error_from_str(kCannotReadOcrResult));
  std::string text = support::trim_white_space(parsed->text);
  // The check follows the trimming, so a reply holding only white space also counts as no text
  // found.
  if (text.empty()) return failed(ai_error_new(kKindEmptyResponse, kNoTextFound));
  return text;
}

std::expected<std::string, AiError> run_text_extraction(const AiServices& state,
                                                        const std::filesystem::path& image_path,
                                                        std::string_view request_id) {
  // Both early returns come before a registration exists, so they have nothing to remove. The
  // trimmed id is the one used from here on.
  auto id = checked_id(request_id);
  if (!id) return std::unexpected(client_error_from_string(request_id_invalid_message()));
  auto ticket = begin_ai_request(state, *id);
  if (!ticket) return std::unexpected(client_error_from_string(std::move(ticket.error())));

  // Starts as an internal error, so an exception that prevents the assignment below still leaves a
  // failure to return.
  std::expected<std::string, StepFailure> outcome =
      std::unexpected(StepFailure{ai_error_new(kKindInternalError, kServiceUnavailable)});
  try {
    outcome = recognise_text(state, image_path, *id, ticket->token);
  } catch (...) {
    // Only exhausted memory gets here; the registration must still go.
  }
  finish_ai_request(state, *ticket);
  if (outcome) return std::move(*outcome);
  // The outcome decides, not the token: a stop that arrives after the reply head does not discard
  // text already being read.
  if (is_cancelled(outcome.error())) {
    return std::unexpected(ai_error_new(kKindCancelled, kExtractionCancelled));
  }
  // std::get throws when the variant holds another alternative, so the cancelled case has to be
  // returned first.
  return std::unexpected(std::get<AiError>(std::move(outcome.error())));
}

}  // namespace kivo::ai
