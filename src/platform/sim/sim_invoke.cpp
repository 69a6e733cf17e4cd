/*
 * Plays the page's side of a command call, so a test can see what the command's handler did with
 * it. A call packs its command, arguments, window and responder into an Invocation. The handler
 * answers through the responder and turns channel arguments into channels, which store the
 * messages sent on them. Responder, channel and call each guard their changing state with their
 * own mutex.
 */
#include "platform/sim/sim_invoke.hpp"

#include "platform/sim/messages.hpp"
#include "platform/sim/sim_window.hpp"

namespace kivo::platform::sim {

void SimResponder::resolve(const nlohmann::ordered_json& value) { record(true, value); }
void SimResponder::reject(const nlohmann::ordered_json& error) { record(false, error); }

void SimResponder::record(bool ok, const nlohmann::ordered_json& value) {
  std::lock_guard lock(mutex_);
  // The first answer stands: a resolve followed by a reject leaves ok true and counts one extra.
  if (answer_) {
    ++extra_;  // the page would never see it; the test can assert on it
    return;
  }
  answer_ = SimAnswer{ok, value};
}

std::optional<SimAnswer> SimResponder::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

int SimResponder::extra_answers() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

SimChannel::SimChannel(std::uint64_t id, std::weak_ptr<SimWindow> window)
    : id_(id), window_(std::move(window)) {}

std::vector<nlohmann::ordered_json> SimChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

bool SimChannel::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Status SimChannel::send(const nlohmann::ordered_json& message) {
  // The page goes with its window: once the destroy has been carried out,
  // nothing reaches it.
  const auto window = window_.lock();
  // Read before mutex_ is taken, so the channel's lock is not held during the call into the
  // window.
  const bool window_gone = !window || window->state().destroyed;
  std::lock_guard lock(mutex_);
  if (closed_) return fail(kChannelClosed);
  if (window_gone) return fail(kChannelWindowGone);
  // Checked last, so a send refused because of a closed channel or a gone window uses up no
  // injected failure.
  if (auto text = faults_.take(0)) return fail(*text);
  messages_.push_back(message);
  return ok();
}

void SimChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

SimCall::SimCall(std::string label, std::string command, nlohmann::ordered_json args,
                 std::shared_ptr<SimWindow> window)
    : label_(std::move(label)),
      command_(std::move(command)),
      args_(std::move(args)),
      window_(std::move(window)) {}

bool SimCall::handled() const {
  std::lock_guard lock(mutex_);
  return handled_;
}

void SimCall::set_handled(bool handled) {
  std::lock_guard lock(mutex_);
  handled_ = handled;
}

std::shared_ptr<SimChannel> SimCall::channel(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  // Uses find, so asking for an unknown id gives null and creates no channel.
  return it == channels_.end() ? nullptr : it->second;
}

Result<ChannelPtr> SimCall::channel_for(const nlohmann::ordered_json& arg) {
  static constexpr const char* kKey = "__kivoChannel";
  if (!arg.is_object() || arg.size() != 1 || !arg.contains(kKey)) return fail(kNotAChannel);
  const auto& id_value = arg.at(kKey);
  // A JSON integer either way: parsed text gives unsigned, C++ literals signed.
  const bool positive = id_value.is_number_unsigned()
                            ? id_value.get<std::uint64_t>() > 0
                            : id_value.is_number_integer() && id_value.get<std::int64_t>() > 0;
  // Refuses 0, negative numbers, strings and floats such as 1.0; past this point the conversion to
  // unsigned keeps the value.
  if (!positive) return fail(kNotAChannel);
  const auto id = id_value.get<std::uint64_t>();
  std::lock_guard lock(mutex_);
  // A new id gets an empty slot, filled below; a repeated id returns the same channel, with its
  // messages and closed state.
  auto& slot = channels_[id];
  if (!slot) slot = std::make_shared<SimChannel>(id, window_);
  return slot;
}

Invocation SimCall::make_invocation() {
  Invocation invocation;
  invocation.command = command_;
  invocation.args = args_;
  invocation.window = window_;
  invocation.responder = responder_;
  // The call must already be owned by a shared_ptr, or shared_from_this throws; the captured
  // pointer keeps it alive while the function exists.
  invocation.channel = [self = shared_from_this()](const nlohmann::ordered_json& arg) {
    return self->channel_for(arg);
  };
  return invocation;
}

}  // namespace kivo::platform::sim
