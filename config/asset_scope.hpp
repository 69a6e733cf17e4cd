#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace kivo::config {

// The folder of the application cache directory that pages may load files from.
inline constexpr std::string_view kAssetScopeFolder = "captures";

// The asset protocol's scope for a cache directory: its "captures" folder.
std::filesystem::path asset_scope_dir(const std::filesystem::path& cache_dir);

// What the asset protocol answers: 200 with the file's bytes, or 403 / 404 with an empty body
// and no content type.
struct AssetResponse {
  int status = 0;
  std::vector<std::uint8_t> body;
  std::string_view content_type;
};

inline constexpr int kAssetOk = 200;
inline constexpr int kAssetForbidden = 403;
inline constexpr int kAssetNotFound = 404;

// Answers one asset-protocol request. `request_path` is the address path after the host:
// "/" followed by the percent-encoded file path (a query or fragment is ignored).
//
// 403: the path is malformed, not absolute, holds a NUL byte, or its canonical form (symbolic
//      links resolved) is not strictly below the scope folder, compared by whole components;
//      the scope folder's parent is taken in canonical form, the folder itself as named.
//      Everything is refused while the scope folder is itself a symbolic link.
// 404: inside the scope, but no regular file can be opened there, or the path as written is
//      none the system would open ("a.png/", "a.png/.", "a.png/x/..").
// The file is opened one component at a time below the scope folder without following
// links, so nothing outside the scope is read even if the tree changes during the request.
// Pure and callable without a display: a fuzz target may drive it with any text.
AssetResponse resolve_asset_request(const std::filesystem::path& scope_dir,
                                    std::string_view request_path);

}  // namespace kivo::config
