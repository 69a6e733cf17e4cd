/*
 * Supplies what the AI tests run against: an in-memory credential store, a channel that records
 * messages, a fixture with a fake server, and builders for images and streamed replies. The
 * fixture starts the server first, because the base URL comes from it, then stores a session and
 * builds the account and the application state on top. The store and the channel guard their data
 * with a mutex and hand out copies, so tests can inspect them while other threads work. The PNG
 * helpers assemble chunks by hand to reach exact file sizes or to damage only the pixel data.
 */
#include "ai_test_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <png.h>
#include <zlib.h>

#include "support/base64.hpp"
#include "support/json_write.hpp"

namespace kivo::ai::testing {

// ---- MemoryStore ---------------------------------------------------------------

platform::Result<std::optional<std::vector<std::uint8_t>>> MemoryStore::read(
    const platform::CredentialKey& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key.account);
  // An unknown account is a success holding an empty optional, not an error.
  if (it == entries_.end()) return std::optional<std::vector<std::uint8_t>>{};
  return std::optional<std::vector<std::uint8_t>>{it->second};
}

platform::Status MemoryStore::write(const platform::CredentialKey& key,
                                    const std::vector<std::uint8_t>& secret) {
  std::lock_guard lock(mutex_);
  entries_[key.account] = secret;
  return {};
}

platform::Status MemoryStore::remove(const platform::CredentialKey& key) {
  std::lock_guard lock(mutex_);
  // Counted before the failure check, so refused removals show up in removals() too. A refused
  // removal leaves the entry in place, and the failure stays set for later calls.
  ++removals_;
  if (removal_failure_) return std::unexpected(*removal_failure_);
  entries_.erase(key.account);
  return {};
}

bool MemoryStore::holds_session() const {
  std::lock_guard lock(mutex_);
  return entries_.contains(auth::session_credential_key().account);
}

void MemoryStore::fail_removal(std::string text) {
  std::lock_guard lock(mutex_);
  removal_failure_ = std::move(text);
}

int MemoryStore::removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

// ---- RecordingChannel ---------------------------------------------------------

platform::Status RecordingChannel::send(const nlohmann::ordered_json& message) {
  // The hook runs before the mutex is taken, so it may call messages() on this channel without a
  // deadlock. A message the hook refuses is not recorded.
  if (on_send) {
    if (auto failure = on_send(message)) return std::unexpected(*failure);
  }
  std::lock_guard lock(mutex_);
  messages_.push_back(message);
  return {};
}

std::vector<Json> RecordingChannel::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> RecordingChannel::types() const {
  std::vector<std::string> types;
  // Walks a copy taken under the lock; a message without a type gives an empty string, which keeps
  // positions in step with messages().
  for (const Json& message : messages()) types.push_back(message.value("type", std::string()));
  return types;
}

std::vector<std::string> RecordingChannel::texts() const {
  std::vector<std::string> texts;
  for (const Json& message : messages()) texts.push_back(support::write_json(message));
  return texts;
}

// ---- ScopedBaseUrl --------------------------------------------------------------

ScopedBaseUrl::ScopedBaseUrl(const std::string& value) {
  // The old value has to be read before setenv overwrites it; if there was none, the destructor
  // unsets the variable instead of leaving it empty.
  if (const char* old = std::getenv("KIVO_CLOUD_BASE_URL")) previous_ = old;
  ::setenv("KIVO_CLOUD_BASE_URL", value.c_str(), 1);
}

ScopedBaseUrl::~ScopedBaseUrl() {
  if (previous_) {
    ::setenv("KIVO_CLOUD_BASE_URL", previous_->c_str(), 1);
  } else {
    ::unsetenv("KIVO_CLOUD_BASE_URL");
  }
}

// ---- Sessions -------------------------------------------------------------------

auth::StoredSession signed_in_session(std::string access, std::int64_t expires_at) {
  auth::AuthUser user{"user-1",     std::nullopt, "13800138000", "测试",      "member",
                      std::nullopt, "pro",        "active",      std::nullopt};
  return auth::StoredSession{std::move(access), "refresh-1", expires_at, std::move(user)};
}

std::string tokens_reply(const std::string& access, std::int64_t expires_in) {
  // The access token is inserted without JSON escaping, so it must hold no quotes or backslashes.
  // With "a" and 60 the reply is {"accessToken":"a","refreshToken":"refresh-of-a","expiresIn":60}.
  return R"({"accessToken":")" + access + R"(","refreshToken":"refresh-of-)" + access +
         R"(","expiresIn":)" + std::to_string(expires_in) + "}";
}

void AiFixture::SetUp() {
  auto started = fake::FakeHttpServer::start();
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  base_url.emplace(server->url("/v1"));

  auto account_client = support::HttpClient::create(
      {std::chrono::milliseconds(5000), std::chrono::milliseconds(20000)});
  ASSERT_TRUE(account_client);
  const auth::StoredSession session = signed_in_session();
  // The same session goes into the store and into the component, so both start out in agreement.
  ASSERT_TRUE(store.write(auth::session_credential_key(), auth::encode_session_secret(session)));
  // The clock callback captures the fixture and reads now at each call, so a test can move time by
  // changing now; the component must not call it after the fixture is gone.
  account = std::make_shared<auth::AuthComponent>(store, std::move(*account_client), session,
                                                  [this] { return now.load(); });
  auto ai_client = support::HttpClient::create(
      {std::chrono::milliseconds(15000), std::chrono::milliseconds(210000)});
  ASSERT_TRUE(ai_client);
  state = std::make_unique<shell::AppState>(std::move(*ai_client), account);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id and test name keep parallel runs apart; the folder is emptied first in case an
  // earlier process with the same id left files behind.
  folder =
      std::filesystem::temp_directory_path() / ("kivo-ai-test-" + std::to_string(::getpid()) + "-" +
                                                info->test_suite_name() + "-" + info->name());
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
}

void AiFixture::TearDown() {
  // The server is null when SetUp stopped at its first assertion, and TearDown still runs then.
  if (server) server->stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void AiFixture::set_session(std::optional<auth::StoredSession> session) {
  auto slot = account->session.lock();
  ASSERT_TRUE(slot);
  (*slot)->session = std::move(session);
  // Raising the generation with the session, under the same lock, marks the change for code that
  // compares generations.
  ++(*slot)->generation;
}

std::optional<auth::StoredSession> AiFixture::session() const {
  auto slot = account->session.lock();
  if (!slot) return std::nullopt;
  return (*slot)->session;
}

std::vector<fake::RecordedRequest> AiFixture::requests_to(std::string_view endpoint) const {
  std::vector<fake::RecordedRequest> found;
  for (auto& request : server->requests()) {
    if (request.path() == path(endpoint)) found.push_back(std::move(request));
  }
  return found;
}

// ---- Images ----------------------------------------------------------------------

std::string make_png(std::uint32_t width, std::uint32_t height, const Colour& colour) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The colour is packed as 0xRRGGBBAA, so 0x11223344 is stored as the bytes 11, 22, 33, 44 on
      // any byte order.
      const std::uint32_t rgba = colour(x, y);
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(rgba >> 24);
      p[1] = static_cast<std::uint8_t>(rgba >> 16);
      p[2] = static_cast<std::uint8_t>(rgba >> 8);
      p[3] = static_cast<std::uint8_t>(rgba);
    }
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes into a string
  // of that size, and the resize keeps the length it reports back.
  EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
  std::string png(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr), 0);
  png.resize(size);
  png_image_free(&image);
  return png;
}

std::uint32_t noise(std::uint32_t x, std::uint32_t y) {
  // Unsigned products wrap modulo 2^32, so a pixel has the same value on each run. The scattered
  // bits compress badly, which makes large PNGs from modest dimensions; the final OR forces full
  // opacity.
  std::uint32_t h = x * 0x9E3779B1U ^ (y + 0x7F4A7C15U) * 0x85EBCA77U;
  h ^= h >> 15;
  h *= 0x2C1B3C6DU;
  h ^= h >> 12;
  return h | 0xFFU;
}

std::uint32_t gradient(std::uint32_t x, std::uint32_t y) {
  // Each channel wraps at 256: x = 300, y = 10 gives red 0x2C, green 0x0A, blue 0x36 and thus
  // 0x2C0A36FF.
  return ((x & 0xFFU) << 24) | ((y & 0xFFU) << 16) | (((x + y) & 0xFFU) << 8) | 0xFFU;
}

namespace {

// PNG stores its integers with the highest byte first.
void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  // The length field counts the data alone, while the checksum covers the type and the data but
  // not the length.
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
  return out;
}

// Four bytes each for the length, the type and the checksum.
constexpr std::size_t kChunkOverhead = 12;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

}  // namespace

std::string pad_png(const std::string& png, std::size_t total_bytes) {
  // The signature and the 25-byte header chunk come first; the pad goes after them.
  const std::size_t head = kPngSignature.size() + 25;
  EXPECT_GE(total_bytes, png.size() + kChunkOverhead);
  // A PNG of 1000 bytes padded to 1500 gets 488 data bytes, which the overhead turns into a
  // 500-byte chunk. A smaller total than the PNG plus 12 would wrap this unsigned subtraction.
  const std::size_t pad = total_bytes - png.size() - kChunkOverhead;
  // The lower-case first letter marks the chunk as ancillary, so decoders that do not know it skip
  // it and the picture stays the same.
  return png.substr(0, head) + chunk("prVt", std::string(pad, 'k')) + png.substr(head);
}

std::string inflate_png(const std::string& png, std::size_t min_bytes) {
  // A chunk is added even when the PNG is long enough: 1000 bytes with a minimum of 500 become
  // 1012.
  return pad_png(png, std::max(min_bytes, png.size() + kChunkOverhead));
}

std::string damaged_png(std::uint32_t width, std::uint32_t height, std::size_t total_bytes) {
  std::string header;
  put_u32(header, width);
  put_u32(header, height);
  // The explicit length is needed because the literal holds zero bytes, at which a plain
  // conversion would stop.
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, no interlace
  std::string png(kPngSignature);
  png += chunk("IHDR", header);
  // Not a zlib stream: the header reads, the pixels do not.
  const std::string tail = chunk("IDAT", "not zlib data") + chunk("IEND", "");
  // The signature and header take 33 bytes, the tail 37 and the pad's own overhead 12, so
  // total_bytes must be at least 82; 1000 leaves a pad of 918.
  const std::size_t pad = total_bytes - png.size() - tail.size() - kChunkOverhead;
  png += chunk("prVt", std::string(pad, 'k'));
  png += tail;
  return png;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

image::ImageSize jpeg_size(const std::string& jpeg) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  // The error manager must be in place before the decompressor is created. The standard one ends
  // the process on a fatal error, so the input has to be a real JPEG.
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  image::ImageSize size;
  // Reading the header is enough for the dimensions; no pixels are decoded.
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    size = image::ImageSize{info.image_width, info.image_height};
  }
  jpeg_destroy_decompress(&info);
  return size;
}

DataUrl decode_data_url(const std::string& url) {
  DataUrl out;
  const std::string prefix = "data:";
  const std::size_t marker = url.find(";base64,");
  if (!url.starts_with(prefix) || marker == std::string::npos) return out;
  out.media_type = url.substr(prefix.size(), marker - prefix.size());
  // The 8 skips ";base64," itself. If decoding fails, the media type is still set and the bytes
  // keep their default.
  auto bytes = support::base64_decode(url.substr(marker + 8));
  if (bytes) out.bytes = std::move(*bytes);
  return out;
}

// ---- Streams ----------------------------------------------------------------------

fake::Reply stream_reply(std::vector<std::string> parts) {
  fake::Reply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "text/event-stream"}};
  reply.body = std::move(parts);
  reply.chunked = true;
  return reply;
}

std::string delta_block(const std::string& text) {
  // Escaping keeps line breaks in the text from ending the event early; the blank line after the
  // data does that. Keys are sorted, so "hi" gives data: {"text":"hi","type":"delta"}.
  nlohmann::json event = {{"type", "delta"}, {"text", text}};
  return "data: " + support::write_json(event) + "\n\n";
}

}  // namespace kivo::ai::testing
