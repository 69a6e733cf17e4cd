#pragma once
// Page-to-native calls as the shell hands them to the program's command
// handler: the command name, the argument object, the calling window, a
// one-shot responder, and access to per-call channels passed as arguments.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform {

// A per-call channel made by a page. Messages are numbered by the native side
// and delivered to the page's handler once each and in the order sent.
class Channel {
 public:
  virtual ~Channel() = default;
  // Fails with a text when the page or its window has gone.
  virtual Status send(const nlohmann::ordered_json& message) = 0;
  // Tells the page no further message will come; the page releases the channel.
  virtual void close() = 0;
};
using ChannelPtr = std::shared_ptr<Channel>;

// Answers one call exactly once. Later answers are ignored (and asserted in
// debug builds by the backends). Safe to call from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const nlohmann::ordered_json& value) = 0;
  virtual void reject(const nlohmann::ordered_json& error) = 0;
};
using ResponderPtr = std::shared_ptr<Responder>;

// A key that the page wrote more than once in one object of a call's arguments.
// The argument value keeps the last occurrence, so a reader that reads this key
// refuses it as a repeated field, as it would in any other JSON text.
struct RepeatedKey {
  std::string object;  // JSON pointer of the object inside the arguments ("" for args itself)
  std::string key;
  friend bool operator==(const RepeatedKey&, const RepeatedKey&) = default;
};

// The JSON pointer token of a key ("~" -> "~0", "/" -> "~1").
inline std::string json_pointer_token(std::string_view key) {
  std::string token;
  token.reserve(key.size());
  for (const char c : key) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

struct Invocation {
  std::string command;
  nlohmann::ordered_json args;  // always an object
  std::vector<RepeatedKey> repeated_keys;
  WindowPtr window;  // the calling window
  ResponderPtr responder;
  // Turns an argument value written by the page as a channel into the
  // channel; fails with a text for anything else.
  std::function<Result<ChannelPtr>(const nlohmann::ordered_json& arg)> channel;
};

// Returns false when the command is not the program's; the shell then rejects
// the call with its own command-not-found error.
using CommandHandler = std::function<bool(Invocation invocation)>;

}  // namespace kivo::platform
