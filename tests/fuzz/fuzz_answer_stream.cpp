// The answer stream's block cutter and event parser. However the stream is
// cut into chunks, the cutter gives the same blocks as cutting the whole text
// at once by the plain rule (the first "\r\n\r\n" or "\n\n", tested in that
// order at each position); every block parses or fails cleanly, and the
// channel message made of an event reads back to the same fields.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/answer_stream.hpp"
#include "fuzz_check.hpp"
#include "support/json_parse.hpp"

namespace {

using namespace kivo;

// The rule written out plainly, one block at a time from the front.
std::vector<std::string> plain_blocks(std::string& text) {
  std::vector<std::string> blocks;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t delimiter = 0;
    if (text.compare(i, 4, "\r\n\r\n") == 0) {
      delimiter = 4;
    } else if (text.compare(i, 2, "\n\n") == 0) {
      delimiter = 2;
    }
    if (delimiter == 0) {
      ++i;
      continue;
    }
    blocks.push_back(text.substr(0, i));
    text.erase(0, i + delimiter);
    i = 0;
  }
  return blocks;
}

void check_event_message(const ai::AiStreamEvent& event) {
  const std::string written = ai::write_stream_event(event);
  auto back = support::parse_json(written);
  KIVO_FUZZ_CHECK(back.has_value(), written);
  KIVO_FUZZ_CHECK(back->at("type") == event.type, written);
  KIVO_FUZZ_CHECK(back->at("requestId") == event.request_id, written);
  if (event.text) KIVO_FUZZ_CHECK(back->at("text") == *event.text, written);
  if (event.message) KIVO_FUZZ_CHECK(back->at("message") == *event.message, written);
  if (event.kind) KIVO_FUZZ_CHECK(back->at("kind") == *event.kind, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the chunk size, the rest is the stream.
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 32) + 1;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string rest = stream;
  const std::vector<std::string> expected = plain_blocks(rest);

  ai::SseBlockCutter cutter;
  std::vector<std::string> blocks;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    cutter.append(std::string_view(stream).substr(at, chunk));
    while (auto block = cutter.next()) blocks.push_back(std::move(*block));
  }
  KIVO_FUZZ_CHECK(blocks == expected, stream);
  KIVO_FUZZ_CHECK(cutter.take_rest() == rest, stream);
  // Each byte is looked at a bounded number of times, whatever the chunking.
  KIVO_FUZZ_CHECK(cutter.bytes_examined() <= stream.size() + 3 * (stream.size() / chunk + 1),
                  stream);

  if (!rest.empty()) blocks.push_back(rest);
  for (const std::string& block : blocks) {
    auto event = ai::parse_stream_event(block);
    if (!event) {
      KIVO_FUZZ_CHECK(event.error().kind == "client_error", block);
      continue;
    }
    if (const auto* delta = std::get_if<ai::stream_event::Delta>(&*event)) {
      check_event_message(ai::delta_event("r", delta->text));
    } else if (const auto* error = std::get_if<ai::stream_event::Error>(&*event)) {
      KIVO_FUZZ_CHECK(!error->message.empty(), block);
      check_event_message(ai::error_event("r", ai::AiError{error->message, error->kind}));
    }
  }
  return 0;
}
