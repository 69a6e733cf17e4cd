// kivo-dev-cloud: runs the local stand-in cloud until interrupted.
//
//   kivo-dev-cloud [--port N] [--token-ttl SECONDS] [--password-for PHONE=PASSWORD]...
//
// The first line on stdout is the base address to give the program, as
// "KIVO_CLOUD_BASE_URL=http://127.0.0.1:PORT/v1"; SMS codes appear on stderr.

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "dev-cloud/ai_endpoints.hpp"
#include "dev-cloud/dev_cloud.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: kivo-dev-cloud [--port N] [--token-ttl SECONDS] [--password-for PHONE=PASSWORD]...\n"
    "\n"
    "A local stand-in for the Kivo cloud's account endpoints, on 127.0.0.1.\n"
    "\n"
    "  --port N                      port to listen on (default 0: any free port)\n"
    "  --token-ttl SECONDS           lifetime of access tokens (default 150, so the\n"
    "                                program's refresh 120 s before expiry comes soon)\n"
    "  --password-for PHONE=PASSWORD the password of one 11-digit number (repeatable);\n"
    "                                every other number signs in with \"kivo-dev-password\"\n"
    "  --help                        this text\n"
    "\n"
    "Any 11-digit number can ask for an SMS code; the code is printed on stderr\n"
    "instead of being sent. The first line on stdout is\n"
    "  KIVO_CLOUD_BASE_URL=http://127.0.0.1:PORT/v1\n"
    "to put in the program's environment. Stop with Ctrl+C.\n";

bool parse_number(std::string_view text, long long min, long long max, long long& out) {
  if (text.empty()) return false;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > max) return false;
  }
  if (value < min) return false;
  out = value;
  return true;
}

int usage_error(const std::string& text) {
  std::cerr << "kivo-dev-cloud: " << text << "\n\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::dev_cloud::DevCloudOptions options;
  long long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--port") {
      const auto text = value();
      if (!text || !parse_number(*text, 0, 65535, port)) return usage_error("bad --port");
    } else if (arg == "--token-ttl") {
      long long ttl = 0;
      const auto text = value();
      if (!text || !parse_number(*text, 1, 365LL * 24 * 3600, ttl)) {
        return usage_error("bad --token-ttl");
      }
      options.token_ttl_secs = ttl;
    } else if (arg == "--password-for") {
      const auto text = value();
      const auto eq = text ? text->find('=') : std::string_view::npos;
      if (eq == std::string_view::npos || eq != 11) {
        return usage_error("--password-for takes PHONE=PASSWORD with an 11-digit PHONE");
      }
      options.passwords[std::string(text->substr(0, eq))] = std::string(text->substr(eq + 1));
    } else {
      return usage_error("unknown argument " + std::string(arg));
    }
  }
  options.on_code_sent = [](const std::string& phone, const std::string& code) {
    std::cerr << "kivo-dev-cloud: SMS code for " << phone << ": " << code << std::endl;
  };

  // Block the stop signals before any server thread starts, so that only the
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kivo::dev_cloud::DevCloud cloud(std::move(options));
  auto server = kivo::fake::FakeHttpServer::start({static_cast<std::uint16_t>(port)});
  if (!server) {
    std::cerr << "kivo-dev-cloud: cannot listen: " << server.error() << "\n";
    return 1;
  }
  cloud.install(**server);
  kivo::dev_cloud::AiEndpointOptions ai_options;
  ai_options.user_of_token = [&cloud](std::string_view token) {
    return cloud.user_of_access_token(token);
  };
  kivo::dev_cloud::install_ai_endpoints(**server, ai_options);
  std::cout << "KIVO_CLOUD_BASE_URL=" << (*server)->url("/v1") << std::endl;
  std::cerr << "kivo-dev-cloud: listening on " << (*server)->base_url() << " (Ctrl+C to stop)"
            << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  (*server)->stop();
  return 0;
}
