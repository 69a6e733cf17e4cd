#pragma once
// The one capture in progress: its file, its pixels until the first
// selection takes them, and the selection with the thread writing it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
  // The thread writing capture_path, until someone has waited for it: the
  // session is usable at once, only the file comes later.
  std::optional<CaptureEncoder> capture_writer;
  // Its failure once joined: the file is not there for anyone.
  std::optional<std::string> capture_write_error;
  // 8-bit RGBA, rows from the top, width × height × 4 bytes; present from the
  // capture until the first successful selection. Read-only: the capture
  // writer reads the same buffer, which lives until both are done with it.
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;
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

// Waits for the session's capture file to be written, if it is still being
// written, and answers the writer's result; only the first call waits, and
// a failure is answered to every later one too (the file is not there).
// Called with the capture lock held (the writer takes no lock).
std::expected<void, std::string> join_capture_writer(CaptureSession& session);

// Waits for both of the session's writers, the capture file's and the
// selection's, and answers the first failure; each writer is forgotten once
// joined, so later calls succeed at once unless the capture file is missing.
// Called with the capture lock held.
std::expected<void, std::string> join_capture_encoder(CaptureSession& session);

}  // namespace kivo::shell
