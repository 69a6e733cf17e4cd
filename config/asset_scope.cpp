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

// The scope folder as it is named: its parent in canonical form, the folder itself
// not resolved. A "captures" that is a link would otherwise move the scope to
// wherever it points.
fs::path scope_as_named(const fs::path& scope_dir, std::error_code& error) {
  const fs::path parent = fs::weakly_canonical(scope_dir.parent_path(), error);
  if (error) return {};
  return parent / scope_dir.filename();
}

enum class ScopeOpen { kOpened, kIsLink, kMissing };

// Opens the scope folder without following a link at its own name.
ScopeOpen open_scope(const fs::path& scope, UniqueFd& dir) {
  const UniqueFd parent(::open(scope.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return ScopeOpen::kMissing;
  struct stat info {};
  if (::fstatat(parent.get(), scope.filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return ScopeOpen::kMissing;
  }
  if (S_ISLNK(info.st_mode)) return ScopeOpen::kIsLink;
  dir = UniqueFd(::openat(parent.get(), scope.filename().c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir.valid() ? ScopeOpen::kOpened : ScopeOpen::kMissing;
}

// Opens `below` one component at a time beneath the scope folder, following no link.
UniqueFd open_below(UniqueFd dir, const std::vector<std::string>& below) {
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

// Whether the path as the page wrote it names the file that was opened. The
// canonical form drops what the system would not: "a.png/", "a.png/." and
// "a.png/x/.." are no paths to a file, as a file is no folder.
bool written_path_names(const std::string& written, int fd) {
  const UniqueFd named(::open(written.c_str(), O_PATH | O_CLOEXEC));
  struct stat by_name {};
  struct stat opened {};
  if (!named.valid() || ::fstat(named.get(), &by_name) != 0 || ::fstat(fd, &opened) != 0) {
    return false;
  }
  return by_name.st_dev == opened.st_dev && by_name.st_ino == opened.st_ino;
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
  const fs::path scope = scope_as_named(scope_dir, error);
  if (error || scope.empty()) return status_only(kAssetForbidden);
  const fs::path target = fs::weakly_canonical(requested, error);
  if (error) return status_only(kAssetForbidden);

  const auto below = components_below(scope, target);
  if (!below) return status_only(kAssetForbidden);

  UniqueFd scope_fd;
  switch (open_scope(scope, scope_fd)) {
    case ScopeOpen::kIsLink:
      return status_only(kAssetForbidden);  // no file is inside a scope that is elsewhere
    case ScopeOpen::kMissing:
      return status_only(kAssetNotFound);
    case ScopeOpen::kOpened:
      break;
  }
  const UniqueFd file = open_below(std::move(scope_fd), *below);
  if (!file.valid() || !written_path_names(*decoded, file.get())) {
    return status_only(kAssetNotFound);
  }
  auto bytes = read_regular_file(file.get());
  if (!bytes) return status_only(kAssetNotFound);
  return AssetResponse{kAssetOk, std::move(*bytes), capture_content_type(target)};
}

}  // namespace kivo::config
