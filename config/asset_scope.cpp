#include "config/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "config/text_util.hpp"

namespace kivo::config {
namespace fs = std::filesystem;
namespace {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

AssetResponse status_only(int status) { return AssetResponse{status, {}, {}}; }

// Non-empty components of a canonical path ("/a/b/" -> "/", "a", "b").
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// The components of `target` below `scope`, when `target` lies strictly below it.
std::optional<std::vector<std::string>> components_below(const fs::path& scope,
                                                         const fs::path& target) {
  const auto scope_parts = components(scope);
  auto target_parts = components(target);
  if (target_parts.size() <= scope_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < scope_parts.size(); ++i) {
    if (scope_parts[i] != target_parts[i]) return std::nullopt;
  }
  target_parts.erase(target_parts.begin(),
                     target_parts.begin() + static_cast<std::ptrdiff_t>(scope_parts.size()));
  for (const auto& part : target_parts) {
    if (part == "." || part == "..") return std::nullopt;  // never in a canonical path
  }
  return target_parts;
}

std::string_view capture_content_type(const fs::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".png" || extension == ".PNG") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".JPG" || extension == ".JPEG") {
    return "image/jpeg";
  }
  return "application/octet-stream";
}

// Opens `below` one component at a time beneath the scope directory, following no link.
UniqueFd open_below(const fs::path& scope, const std::vector<std::string>& below) {
  UniqueFd dir(::open(scope.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return UniqueFd();
  for (std::size_t i = 0; i + 1 < below.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), below[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return UniqueFd();
    dir = std::move(next);
  }
  // O_NONBLOCK: a FIFO planted in the folder must not hang the request; it fails the
  // regular-file check below instead.
  return UniqueFd(::openat(dir.get(), below.back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

std::optional<std::vector<std::uint8_t>> read_regular_file(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return bytes;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
}

}  // namespace

fs::path asset_scope_dir(const fs::path& cache_dir) { return cache_dir / kAssetScopeFolder; }

AssetResponse resolve_asset_request(const fs::path& scope_dir, std::string_view request_path) {
  const std::string_view raw = strip_query_and_fragment(request_path);
  if (raw.empty() || raw.front() != '/') return status_only(kAssetForbidden);

  // Everything after the first "/" is the percent-encoded file path.
  const auto decoded = percent_decode_strict(raw.substr(1));
  // A NUL would cut the path short at the system call after the check saw all of it.
  if (!decoded || decoded->find('\0') != std::string::npos) {
    return status_only(kAssetForbidden);
  }
  const fs::path requested(*decoded);
  if (!requested.is_absolute()) return status_only(kAssetForbidden);

  std::error_code error;
  const fs::path scope = fs::weakly_canonical(scope_dir, error);
  if (error || scope.empty()) return status_only(kAssetForbidden);
  const fs::path target = fs::weakly_canonical(requested, error);
  if (error) return status_only(kAssetForbidden);

  const auto below = components_below(scope, target);
  if (!below) return status_only(kAssetForbidden);

  const UniqueFd file = open_below(scope, *below);
  if (!file.valid()) return status_only(kAssetNotFound);
  auto bytes = read_regular_file(file.get());
  if (!bytes) return status_only(kAssetNotFound);
  return AssetResponse{kAssetOk, std::move(*bytes), capture_content_type(target)};
}

}  // namespace kivo::config
