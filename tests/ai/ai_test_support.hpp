#pragma once
// Shared pieces of the AI tests: an application state whose account holds a
// session, a fake cloud at the cloud base address, a channel that records the
// messages of a question, and PNG files made to measure.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai_error.hpp"
#include "ai/answer_stream.hpp"
#include "auth/records.hpp"
#include "auth/session_store.hpp"
#include "fake/fake_http_server.hpp"
#include "image/image_codec.hpp"
#include "platform/commands.hpp"
#include "platform/credential_store.hpp"
#include "shell/app_state.hpp"

namespace kivo::ai {
inline void PrintTo(const AiError& error, std::ostream* out) {
  *out << "{" << (error.kind ? "\"" + *error.kind + "\"" : std::string("no kind")) << ", \""
       << error.message << "\"}";
}
}  // namespace kivo::ai

namespace kivo::ai::testing {

using Json = nlohmann::ordered_json;

// A credential store in memory; removal can be made to fail.
class MemoryStore final : public platform::CredentialStore {
 public:
  platform::Result<std::optional<std::vector<std::uint8_t>>> read(
      const platform::CredentialKey& key) override;
  platform::Status write(const platform::CredentialKey& key,
                         const std::vector<std::uint8_t>& secret) override;
  platform::Status remove(const platform::CredentialKey& key) override;

  bool holds_session() const;
  void fail_removal(std::string text);
  int removals() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::uint8_t>> entries_;
  std::optional<std::string> removal_failure_;
  int removals_ = 0;
};

// Records every message sent; `on_send` runs before a message is recorded and
// may fail the send by returning a text.
class RecordingChannel final : public platform::Channel {
 public:
  platform::Status send(const nlohmann::ordered_json& message) override;
  void close() override {}

  std::vector<Json> messages() const;
  std::vector<std::string> types() const;
  // The compact texts, for byte comparisons.
  std::vector<std::string> texts() const;

  std::function<std::optional<std::string>(const Json& message)> on_send;

 private:
  mutable std::mutex mutex_;
  std::vector<Json> messages_;
};

// Sets KIVO_CLOUD_BASE_URL for the life of the object.
class ScopedBaseUrl {
 public:
  explicit ScopedBaseUrl(const std::string& value);
  ~ScopedBaseUrl();
  ScopedBaseUrl(const ScopedBaseUrl&) = delete;
  ScopedBaseUrl& operator=(const ScopedBaseUrl&) = delete;

 private:
  std::optional<std::string> previous_;
};

auth::StoredSession signed_in_session(std::string access = "token-1",
                                      std::int64_t expires_at = 1'700'003'600);

// The JSON body of a refresh reply.
std::string tokens_reply(const std::string& access, std::int64_t expires_in = 3600);

// An application state against a fake cloud at "<server>/v1", signed in with
// token-1 valid for an hour, the clock at 1'700'000'000.
class AiFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the session in memory (none: signed out).
  void set_session(std::optional<auth::StoredSession> session);
  std::optional<auth::StoredSession> session() const;
  std::string path(std::string_view endpoint) const { return "/v1" + std::string(endpoint); }
  // The requests to one endpoint, in order.
  std::vector<fake::RecordedRequest> requests_to(std::string_view endpoint) const;

  // A file in the test's own folder.
  std::filesystem::path file(const std::string& name) const { return folder / name; }

  std::atomic<std::int64_t> now{1'700'000'000};
  MemoryStore store;
  std::unique_ptr<fake::FakeHttpServer> server;
  std::optional<ScopedBaseUrl> base_url;
  std::shared_ptr<auth::AuthComponent> account;
  std::unique_ptr<shell::AppState> state;
  std::filesystem::path folder;
};

// ---- Images ----------------------------------------------------------------

// A PNG of this size; pixel (x, y) from `colour` (RGBA).
using Colour = std::function<std::uint32_t(std::uint32_t x, std::uint32_t y)>;
std::string make_png(std::uint32_t width, std::uint32_t height, const Colour& colour);
// Pixels that JPEG compresses badly but reproducibly.
std::uint32_t noise(std::uint32_t x, std::uint32_t y);
std::uint32_t gradient(std::uint32_t x, std::uint32_t y);

// A PNG with a private ancillary chunk added before its data so that the file
// has exactly `total_bytes` bytes (decoders skip such chunks).
std::string pad_png(const std::string& png, std::size_t total_bytes);
// The PNG padded the same way to at least `min_bytes` bytes.
std::string inflate_png(const std::string& png, std::size_t min_bytes);
// A valid header of this size, a pad chunk up to `total_bytes`, and pixel
// data that does not decode.
std::string damaged_png(std::uint32_t width, std::uint32_t height, std::size_t total_bytes);

void write_file(const std::filesystem::path& path, const std::string& bytes);

// The width and height of a JPEG.
image::ImageSize jpeg_size(const std::string& jpeg);

// The bytes of a data URL, and its media type.
struct DataUrl {
  std::string media_type;
  std::string bytes;
};
DataUrl decode_data_url(const std::string& url);

// ---- Streams -----------------------------------------------------------------

// A chat reply: status 200, these parts of an event-stream body, chunked so
// that each part arrives as one piece.
fake::Reply stream_reply(std::vector<std::string> parts);
// "data: {...}\n\n" of a delta event.
std::string delta_block(const std::string& text);

}  // namespace kivo::ai::testing
