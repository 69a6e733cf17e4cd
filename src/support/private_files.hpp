#pragma once
// Folders and files only their user may read: the screenshots of the user's
// screen live in them.

#include <expected>
#include <filesystem>
#include <string>

namespace kivo::support {

// Makes the folder (its parents as usual) and leaves it readable by its owner
// only (mode 0700), also when it existed already with a wider mode.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder);

// Opens a new file for writing that only its owner may read (mode 0600 from
// its creation, whatever the umask); a file of that name is replaced. An open
// descriptor, or the reason.
std::expected<int, std::string> create_private_file(const std::filesystem::path& path);

}  // namespace kivo::support
