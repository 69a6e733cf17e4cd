#include "commands/command_args.hpp"

#include "shell/messages.hpp"
#include "support/fill_message.hpp"

namespace kivo::commands {

// The table stands on the shell: its operations, state and texts.
using namespace kivo::shell;  // NOLINT(google-build-using-namespace)

bool CommandArgs::repeated(std::string_view pointer, std::string_view key) const {
  for (const platform::RepeatedKey& repeat : invocation_.repeated_keys) {
    if (repeat.object == pointer && repeat.key == key) return true;
  }
  return false;
}

std::expected<const nlohmann::ordered_json*, std::string> CommandArgs::find(
    std::string_view key) const {
  if (repeated("", key)) return invalid(key, support::fill_message(kDuplicateField, key));
  const nlohmann::ordered_json& args = invocation_.args;
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::unexpected<std::string> CommandArgs::invalid(std::string_view key,
                                                  std::string_view reason) const {
  return std::unexpected(
      support::fill_message(kInvalidCommandArgument, {key, invocation_.command, reason}));
}

std::expected<std::string, std::string> CommandArgs::text(std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  if (!value->is_string()) return invalid(key, kExpectedString);
  return value->get<std::string>();
}

std::expected<double, std::string> CommandArgs::number(std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  if (!value->is_number()) return invalid(key, kExpectedNumber);
  return value->get<double>();
}

std::expected<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return invalid(key, kExpectedStringOrNull);
  return std::optional<std::string>(value->get<std::string>());
}

std::expected<shell::SelectionRequest, std::string> CommandArgs::selection(
    std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  const std::string pointer = "/" + platform::json_pointer_token(key);
  auto request = read_selection_request(
      *value, [this, &pointer](std::string_view field) { return repeated(pointer, field); });
  if (!request) return invalid(key, request.error());
  return *request;
}

std::expected<ai::AskAiRequest, std::string> CommandArgs::ask_ai_request(
    std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  // A key the page wrote twice anywhere in the request is refused as at the top.
  const std::string pointer = "/" + platform::json_pointer_token(key);
  auto request = ai::read_ask_ai_request(
      *value, [this, &pointer](const std::vector<std::string>& at, std::string_view field) {
        std::string object = pointer;
        for (const std::string& token : at) object += "/" + platform::json_pointer_token(token);
        return repeated(object, field);
      });
  if (!request) return invalid(key, request.error());
  return std::move(*request);
}

std::expected<nlohmann::ordered_json, std::string> CommandArgs::record(std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  if (!value->is_object() && !value->is_array()) return invalid(key, kExpectedRecord);
  return *value;
}

std::expected<platform::ChannelPtr, std::string> CommandArgs::channel(std::string_view key) const {
  const auto found = find(key);
  if (!found) return std::unexpected(found.error());
  const nlohmann::ordered_json* value = *found;
  if (value == nullptr) return invalid(key, kMissingRequiredKey);
  if (!invocation_.channel) return invalid(key, kExpectedChannel);
  auto channel = invocation_.channel(*value);
  if (!channel) return invalid(key, channel.error());
  return *channel;
}

}  // namespace kivo::commands
