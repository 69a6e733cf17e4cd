/*
 * Hands one answer event to the page's channel as JSON.
 */
#include "ai/channel_send.hpp"

#include <exception>

namespace kivo::ai {
namespace {

constexpr std::string_view kNoChannel = "the page's channel is missing";
constexpr std::string_view kChannelFailed = "the page's channel failed";

}  // namespace

platform::Status send_stream_event(const platform::ChannelPtr& channel,
                                   const AiStreamEvent& event) {
  if (!channel) return platform::fail(std::string(kNoChannel));
  // Building the JSON happens inside the try as well, so an exception from it also comes back as a
  // failed status.
  try {
    return channel->send(stream_event_to_json(event));
  } catch (const std::exception& error) {
    return platform::fail(error.what());
  } catch (...) {
    return platform::fail(std::string(kChannelFailed));
  }
}

}  // namespace kivo::ai
