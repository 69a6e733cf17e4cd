#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"

namespace kivo::config {

// What the shell answers a page request with.
struct PageResponse {
  std::string key;                 // the table entry that was served (after any fallback)
  std::string_view content_type;   // of that entry
  std::vector<std::uint8_t> body;  // decoded for this request only
};

// The lookup key for a decoded path: "/" and the path's segments joined with "/". Both "/"
// and "\" separate segments; empty and "." segments are dropped, ".." is kept as written.
std::string page_asset_key(std::string_view path);

// The content type of a page file, from the extension of its key.
std::string_view page_content_type(std::string_view key);

// Answers one page request from the table. `request_path` is the address path after the
// host (a query or fragment is ignored). Unknown paths fall back to "<path>.html",
// "<path>/index.html" and finally the page document; only when the document itself cannot be
// produced does this fail, with a not-found text naming the requested path.
std::expected<PageResponse, std::string> resolve_page_request(const AssetTable& table,
                                                              std::string_view request_path);

}  // namespace kivo::config
