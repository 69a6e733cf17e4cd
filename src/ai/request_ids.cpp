/*
 * Trims an id before measuring it, so surrounding white space never counts against the limit, and
 * fills one shared refusal text with the name of the id at fault.
 */
#include "ai/request_ids.hpp"

#include "ai/messages.hpp"
#include "ai/text_util.hpp"
#include "support/unicode.hpp"

namespace kivo::ai {

std::optional<std::string> checked_id(std::string_view raw) {
  std::string id = support::trim_white_space(raw);
  if (id.empty() || id.size() > kMaxIdBytes) return std::nullopt;
  return id;
}

std::string request_id_invalid_message() { return fill(kIdInvalid, kRequestIdName); }

std::string conversation_id_invalid_message() { return fill(kIdInvalid, kConversationIdName); }

}  // namespace kivo::ai
