#pragma once
// Sending one channel message of ask_ai: its JSON value handed to the page's
// channel. A channel that fails, or throws, gives its text.

#include "ai/answer_stream.hpp"
#include "platform/commands.hpp"

namespace kivo::ai {

platform::Status send_stream_event(const platform::ChannelPtr& channel, const AiStreamEvent& event);

}  // namespace kivo::ai
