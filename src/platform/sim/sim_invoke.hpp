#pragma once
// A page call as the simulated shell makes it: the responder that records the
// one answer, the per-call channels, and the call object a test inspects.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/commands.hpp"
#include "platform/sim/sim_faults.hpp"
#include "platform/types.hpp"

namespace kivo::platform::sim {

class SimWindow;

// The answer the page received: resolved with a value or rejected with an
// error value.
struct SimAnswer {
  bool ok = false;
  nlohmann::ordered_json value;
  friend bool operator==(const SimAnswer&, const SimAnswer&) = default;
};

class SimResponder final : public Responder {
 public:
  // The first answer counts; every later one is counted as a fault.
  void resolve(const nlohmann::ordered_json& value) override;
  void reject(const nlohmann::ordered_json& error) override;

  std::optional<SimAnswer> answer() const;
  int extra_answers() const;

 private:
  void record(bool ok, const nlohmann::ordered_json& value);

  mutable std::mutex mutex_;
  std::optional<SimAnswer> answer_;
  int extra_ = 0;
};

// A channel made by the page: records the messages sent, in order. Sends fail
// once it is closed, once the calling window has been destroyed, or when a
// failure is injected.
class SimChannel final : public Channel {
 public:
  SimChannel(std::uint64_t id, std::weak_ptr<SimWindow> window);

  std::uint64_t id() const { return id_; }
  std::vector<nlohmann::ordered_json> messages() const;
  bool closed() const;

  void inject_send_failure(std::string text, int times = kAlways) {
    faults_.set(0, std::move(text), times);
  }

  Status send(const nlohmann::ordered_json& message) override;
  void close() override;

 private:
  const std::uint64_t id_;
  const std::weak_ptr<SimWindow> window_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::ordered_json> messages_;
  bool closed_ = false;
  FaultTable<int> faults_;
};

// One page call made by SimShell::invoke.
class SimCall : public std::enable_shared_from_this<SimCall> {
 public:
  SimCall(std::string label, std::string command, nlohmann::ordered_json args,
          std::shared_ptr<SimWindow> window);

  const std::string& label() const { return label_; }
  const std::string& command() const { return command_; }
  const nlohmann::ordered_json& args() const { return args_; }
  const std::shared_ptr<SimWindow>& window() const { return window_; }

  // The handler's return value (false also when no handler is configured).
  bool handled() const;
  bool answered() const { return responder_->answer().has_value(); }
  std::optional<SimAnswer> answer() const { return responder_->answer(); }
  // Answers after the first one: each is a fault of the program.
  int extra_answers() const { return responder_->extra_answers(); }

  // The channel the page wrote as {"__kivoChannel": id}, once the handler has
  // asked for it; nullptr otherwise.
  std::shared_ptr<SimChannel> channel(std::uint64_t id) const;

  // What the shell hands to the command handler (the call must be owned by a
  // shared_ptr: the channel function keeps it alive).
  Invocation make_invocation();
  const std::shared_ptr<SimResponder>& responder() const { return responder_; }
  void set_handled(bool handled);

 private:
  Result<ChannelPtr> channel_for(const nlohmann::ordered_json& arg);

  const std::string label_;
  const std::string command_;
  const nlohmann::ordered_json args_;
  const std::shared_ptr<SimWindow> window_;
  const std::shared_ptr<SimResponder> responder_ = std::make_shared<SimResponder>();
  mutable std::mutex mutex_;
  bool handled_ = false;
  std::map<std::uint64_t, std::shared_ptr<SimChannel>> channels_;
};
using SimCallPtr = std::shared_ptr<SimCall>;

}  // namespace kivo::platform::sim
