/*
 * Turns the address path of a page request into a table key and answers with the decoded file and
 * its content type. The path loses its query, is percent-decoded and made valid UTF-8, and then
 * yields four candidates tried in order. Each candidate is normalised to a key before the lookup,
 * and the first one that decodes wins. The content type follows the key that was served, not the
 * path that was asked for.
 */
#include "config/page_request.hpp"

#include <array>
#include <utility>

#include "config/messages.hpp"
#include "config/text_util.hpp"

namespace kivo::config {
namespace {

// Extensions are kept in lower case with their dot, because page_content_type lowers only the
// requested side before comparing.
struct ContentType {
  std::string_view extension;
  std::string_view type;
};

// The page build emits the document, one script, one stylesheet and images; the rest covers
// what a build may add (fonts, icons, source maps) so that nothing is served mistyped.
constexpr std::array kContentTypes{
    ContentType{".html", "text/html"},        ContentType{".htm", "text/html"},
    ContentType{".js", "text/javascript"},    ContentType{".mjs", "text/javascript"},
    ContentType{".css", "text/css"},          ContentType{".png", "image/png"},
    ContentType{".svg", "image/svg+xml"},     ContentType{".jpg", "image/jpeg"},
    ContentType{".jpeg", "image/jpeg"},       ContentType{".gif", "image/gif"},
    ContentType{".webp", "image/webp"},       ContentType{".ico", "image/x-icon"},
    ContentType{".json", "application/json"}, ContentType{".map", "application/json"},
    ContentType{".woff2", "font/woff2"},      ContentType{".woff", "font/woff"},
    ContentType{".ttf", "font/ttf"},          ContentType{".txt", "text/plain"},
    ContentType{".wasm", "application/wasm"},
};

}  // namespace

// Every kept segment brings its own leading slash, so "a//./b\c" becomes "/a/b/c".
std::string page_asset_key(std::string_view path) {
  std::string key;
  key.reserve(path.size() + 1);
  std::size_t start = 0;
  // The bound includes path.size() so that an empty path still runs one pass; after the last
  // segment, start is size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      key.push_back('/');
      key.append(segment);
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";
  return key;
}

std::string_view page_content_type(std::string_view key) {
  // Only the last segment is searched for a dot, so "/v1.2/readme" has no extension and gets the
  // generic type.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = name.substr(dot);
  for (const auto& entry : kContentTypes) {
    if (extension.size() != entry.extension.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < extension.size() && same; ++i) {
      char c = extension[i];
      // ASCII letters only, so ".PNG" matches ".png" whatever the locale.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == entry.extension[i];
    }
    if (same) return entry.type;
  }
  return "application/octet-stream";
}

std::expected<PageResponse, std::string> resolve_page_request(const AssetTable& table,
                                                              std::string_view request_path) {
  // The query is cut before decoding, so an escaped "%3F" stays part of the file name.
  std::string_view raw = strip_query_and_fragment(request_path);
  // "/docs/" becomes "/docs", which lets the second candidate be "docs.html" rather than
  // "docs/.html". A bare "/" becomes empty and selects the document below.
  if (raw.ends_with('/')) raw.remove_suffix(1);

  std::string path = utf8_lossy(percent_decode_lenient(raw));
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // The last fallback is the page document, so any unknown path gets the page.
  const std::array<std::string, 4> candidates{path, path + ".html", path + "/index.html",
                                              std::string("index.html")};
  for (const auto& candidate : candidates) {
    std::string key = page_asset_key(candidate);
    // An entry whose stream does not decode counts as absent: the next fallback runs.
    if (auto bytes = table.get(key)) {
      const std::string_view type = page_content_type(key);
      // The type views constant text, not the key, so moving the key out leaves it valid.
      return PageResponse{std::move(key), type, std::move(*bytes)};
    }
  }
  return std::unexpected(fill_message(kPageAssetNotFound, request_path));
}

}  // namespace kivo::config
