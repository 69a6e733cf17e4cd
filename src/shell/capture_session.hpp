#pragma once
// The one capture in progress: its file, its pixels until the first
// selection takes them, and the selection with the thread writing it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "shell/capture_encoder.hpp"

namespace kivo::shell {

struct SelectionSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const SelectionSize&, const SelectionSize&) = default;
};

struct CaptureSession {
  std::filesystem::path capture_path;
  // 8-bit RGBA, rows from the top, width × height × 4 bytes; present from the
  // capture until the first successful selection.
  std::optional<std::vector<std::uint8_t>> pixels;
  std::optional<std::filesystem::path> selection_path;
  std::optional<CaptureEncoder> encoder;
  std::optional<SelectionSize> selection_size;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The file and size pages and the AI services work on: the selection once
// there is one, else the whole capture.
struct CurrentImage {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
CurrentImage current_image(const CaptureSession& session);

// Waits for the session's selection writer, if it has one, and answers its
// result; the writer is forgotten afterwards, so every later call succeeds at
// once. Called with the capture lock held (the writer takes no lock).
std::expected<void, std::string> join_capture_encoder(CaptureSession& session);

}  // namespace kivo::shell
