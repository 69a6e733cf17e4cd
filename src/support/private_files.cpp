/*
 * Creates folders and files that belong to their owner alone, using POSIX calls so that the mode
 * is part of the creation itself. Both functions return a failure as text that holds the path and
 * the system's reason.
 */
#include "support/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kivo::support {

std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(folder.parent_path().string() + ": " + ec.message());
  if (mkdir(folder.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  // A folder made by an earlier version, or by hand, with the usual 0755.
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return std::unexpected(folder.string() + ": " + std::strerror(ENOTDIR));
  }
  // The mask covers the set-id and sticky bits too, so 01700 is also reset, while an exact 0700
  // skips the chmod.
  if ((info.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(folder.string() + ": " + std::strerror(errno));
  }
  return {};
}

std::expected<int, std::string> create_private_file(const std::filesystem::path& path) {
  // Replacing by unlinking first: an existing file would keep its own mode.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  // O_EXCL makes this fail if the name has reappeared since the unlink, so 0600 lands on a new
  // file. The caller must close the descriptor.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace kivo::support
