#pragma once
// Reading a command's page arguments from the argument object. Keys are
// exact; members a command does not name are ignored. A missing or mistyped
// argument gives the shell's argument error, which names the key and the
// command.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ai/records.hpp"
#include "platform/commands.hpp"
#include "shell/selection_request.hpp"

namespace kivo::commands {

class CommandArgs {
 public:
  explicit CommandArgs(const platform::Invocation& invocation) : invocation_(invocation) {}

  // A JSON string.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // Any JSON number, as a 64-bit float.
  std::expected<double, std::string> number(std::string_view key) const;
  // A JSON string; null or an absent key give none.
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  // A SelectionRequest record (object or array form).
  std::expected<shell::SelectionRequest, std::string> selection(std::string_view key) const;
  // An AskAiRequest record (object or array form); the reader's description
  // of a fault goes into the argument error.
  std::expected<ai::AskAiRequest, std::string> ask_ai_request(std::string_view key) const;
  // A record left to its own reader: an object or an array, handed on as it is.
  std::expected<nlohmann::ordered_json, std::string> record(std::string_view key) const;
  // A per-call channel made by the page.
  std::expected<platform::ChannelPtr, std::string> channel(std::string_view key) const;

 private:
  // The argument's value (nullptr when absent), or the argument error when the
  // page wrote the key twice.
  std::expected<const nlohmann::ordered_json*, std::string> find(std::string_view key) const;
  // Whether the page wrote `key` twice in the object at `pointer` of the arguments.
  bool repeated(std::string_view pointer, std::string_view key) const;
  std::unexpected<std::string> invalid(std::string_view key, std::string_view reason) const;

  const platform::Invocation& invocation_;
};

}  // namespace kivo::commands
