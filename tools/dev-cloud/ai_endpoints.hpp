#pragma once
// The model and knowledge side of the local stand-in cloud: a streamed chat
// answer that says what it was asked, a text extraction that describes the
// image it got, and three built-in knowledge bases to list and search. Every
// route checks the bearer token with the account side's issued tokens.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fake/fake_http_server.hpp"

namespace kivo::dev_cloud {

struct AiEndpointOptions {
  // The path of the base address the routes go under.
  std::string prefix = "/v1";
  // The signed-in number an access token belongs to while it is valid; none
  // for an unknown or expired token (which gets a 401). Typically
  // DevCloud::user_of_access_token.
  std::function<std::optional<std::string>(std::string_view access_token)> user_of_token;
  // The pause between the pieces of a streamed answer, so the panel shows it
  // arriving.
  std::chrono::milliseconds stream_pause{40};
};

// Installs POST <prefix>/model/chat/stream, POST <prefix>/model/ocr,
// POST <prefix>/knowledge/v1/search and GET <prefix>/knowledge/v1/bases. The
// options are copied; nothing else needs to outlive the server.
void install_ai_endpoints(fake::FakeHttpServer& server, const AiEndpointOptions& options);

}  // namespace kivo::dev_cloud
