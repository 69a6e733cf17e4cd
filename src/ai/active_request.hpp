#pragma once
// The records the application state keeps for the AI services: the one
// running AI request and the image last prepared for upload.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace kivo::ai {

// The running AI request (a question or a text extraction).
struct ActiveAiRequest {
  std::string request_id;
  // Cancelling it stops every wait of the request's task; the task holds a
  // token of the same source.
  std::stop_source cancel_token;
  // Which registration this is: two requests may carry the same id, and a
  // task that ends must remove only its own entry.
  std::uint64_t registration = 0;
};

// The image last prepared for upload, kept per path so that follow-up
// questions on the same capture do not prepare it again.
struct PreparedImageCache {
  std::filesystem::path image_path;
  std::string data_url;
};

}  // namespace kivo::ai
