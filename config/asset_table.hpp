#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kivo::config {

// One embedded page file: its key ("/index.html", "/assets/...") and its Brotli stream. Both
// point into the program's read-only data.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

// The constant table of page files that the build embeds. A view over static data: copying
// the table copies two spans, never the files.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(std::span<const EmbeddedAsset> entries,
                       std::span<const std::string_view> script_hashes)
      : entries_(entries), script_hashes_(script_hashes) {}

  // The decoded bytes of the entry; nothing when the key is absent or its stream does not
  // decode. Each call decodes into a fresh buffer: no decoded copy is kept.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every (key, stored bytes) pair, in table order.
  std::span<const EmbeddedAsset> list() const { return entries_; }

  // The content-security-policy hashes for a document: the global script hashes; no document
  // has hashes of its own.
  std::span<const std::string_view> hashes_for_document(std::string_view document_key) const;

 private:
  std::span<const EmbeddedAsset> entries_;
  std::span<const std::string_view> script_hashes_;
};

// Decodes one complete Brotli stream; nothing when the stream is damaged, truncated or
// followed by stray bytes.
std::optional<std::vector<std::uint8_t>> decode_brotli(std::span<const std::uint8_t> stream);

}  // namespace kivo::config
