/*
 * Connects the AI commands to the shared state. A question and a text extraction both start by
 * fetching the path of the current capture, which may wait for the image to be written, and only
 * then start the AI work. Cancelling and listing knowledge bases need no image and go straight to
 * the AI functions.
 */
#include "commands/ai_commands.hpp"

#include <filesystem>
#include <utility>

#include "ai/ai_error.hpp"
#include "ai/knowledge_list.hpp"
#include "ai/question.hpp"
#include "ai/request_registry.hpp"
#include "ai/text_extraction.hpp"
#include "shell/capture_session.hpp"
#include "shell/messages.hpp"

namespace kivo::commands {
namespace {

// The current image's path once its writer has finished. The capture lock is
// held across the wait for the writer and released before any AI work.
std::expected<std::filesystem::path, std::string> current_image_path(shell::AppState& state) {
  // Held until this function returns, so other users of the capture slot wait as long as the
  // encoder takes.
  auto slot = state.capture_slot.lock();
  if (!slot) return std::unexpected(std::string(shell::kCaptureLockBroken));
  std::optional<shell::CaptureSession>& session = **slot;
  if (!session) return std::unexpected(std::string(shell::kNoCurrentCapture));
  // Must come before the path is handed out; otherwise a reader could open an image file that is
  // still being written.
  if (auto joined = shell::join_capture_encoder(*session); !joined) {
    return std::unexpected(std::move(joined.error()));
  }
  // Returned by value, so the caller's path stays usable after the lock is released and the
  // session changes.
  return shell::current_image(*session).path;
}

}  // namespace

std::expected<void, std::string> cancel_ai_request(shell::AppState& state,
                                                   const std::optional<std::string>& request_id) {
  return ai::cancel_active_ai_request(state, request_id);
}

std::expected<void, std::string> ask_ai(shell::AppState& state, ai::AskAiRequest request,
                                        const platform::ChannelPtr& on_event) {
  auto image = current_image_path(state);
  if (!image) return std::unexpected(std::move(image.error()));
  return ai::run_question(state, *image, std::move(request), on_event);
}

// Errors leave as a JSON record instead of plain text. The capture step reports a string, so that
// is first turned into a client error, and the caller handles one shape whichever step failed.
std::expected<std::string, nlohmann::ordered_json> extract_text(shell::AppState& state,
                                                                const std::string& request_id) {
  auto image = current_image_path(state);
  if (!image) {
    return std::unexpected(
        ai::write_ai_error(ai::client_error_from_string(std::move(image.error()))));
  }
  auto text = ai::run_text_extraction(state, *image, request_id);
  if (!text) return std::unexpected(ai::write_ai_error(std::move(text.error())));
  return std::move(*text);
}

std::expected<nlohmann::ordered_json, std::string> list_knowledge_bases(shell::AppState& state) {
  // Uses the AI client for the request together with the account component, and the quitting token
  // lets a shutdown interrupt it.
  auto items = ai::fetch_knowledge_bases(state.ai_client, *state.auth, state.quitting.get_token());
  if (!items) return std::unexpected(std::move(items.error()));
  return ai::knowledge_base_items_to_json(*items);
}

}  // namespace kivo::commands
