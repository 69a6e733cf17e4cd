/*
 * Compares each generated asset table with the page build folder it was made from: the same files,
 * the same bytes once decoded, a script hash recomputed through OpenSSL, and document links that
 * lead to entries. These checks loop over built_tables(), so the fixture and the program's own
 * table meet the same demands, and SCOPED_TRACE tells which one failed. The last test feeds the
 * Brotli decoder damaged input.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "config/asset_table.hpp"
#include "fixture_tables.hpp"

namespace kivo::config {
namespace {

namespace fs = std::filesystem;
using testing::built_tables;

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The files of a page build folder, by table key.
std::map<std::string, fs::path> dist_files(const fs::path& dist) {
  std::map<std::string, fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(dist)) {
    if (item.is_regular_file()) {
      // Turns <dist>/assets/a.js into "/assets/a.js"; generic_string keeps forward slashes on
      // every platform.
      files["/" + item.path().lexically_relative(dist).generic_string()] = item.path();
    }
  }
  return files;
}

std::string expected_script_hash(const std::vector<std::uint8_t>& script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(script.data(), script.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char base64[64] = {};
  // The 32 digest bytes become 44 characters plus a terminating zero, which fits in 64; the
  // returned count leaves the zero out.
  const int written = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  // The single quotes belong to the hash syntax of a Content-Security-Policy source.
  return "'sha256-" +
         std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(written)) + "'";
}

TEST(EmbeddedAssets, EachTableHoldsExactlyTheFilesOfItsBuildFolder) {
  for (const auto& built : built_tables()) {
    // A mismatch here after a manual page build means the table is stale: rebuild kivo_assets.
    SCOPED_TRACE(built.name + " from " + built.dist.string());
    ASSERT_TRUE(fs::is_directory(built.dist));
    const auto files = dist_files(built.dist);
    std::set<std::string> keys;
    for (const auto& entry : built.table.list()) {
      ASSERT_TRUE(keys.insert(std::string(entry.key)).second) << "duplicate " << entry.key;
      const auto file = files.find(std::string(entry.key));
      ASSERT_NE(file, files.end()) << entry.key << " has no file";
      const auto decoded = built.table.get(entry.key);
      ASSERT_TRUE(decoded.has_value()) << entry.key;
      EXPECT_EQ(*decoded, file_bytes(file->second)) << entry.key;
      // Stored as one Brotli stream, never as the plain file.
      EXPECT_EQ(decode_brotli(entry.stored), decoded) << entry.key;
    }
    // Every key is unique and has a file by now, so equal counts prove that no file is missing
    // from the table.
    EXPECT_EQ(keys.size(), files.size());
    EXPECT_TRUE(keys.contains("/index.html"));
  }
}

TEST(EmbeddedAssets, TheScriptHashMatchesTheOneScript) {
  for (const auto& built : built_tables()) {
    SCOPED_TRACE(built.name);
    std::vector<std::string> scripts;
    for (const auto& entry : built.table.list()) {
      if (entry.key.ends_with(".js")) scripts.emplace_back(entry.key);
    }
    ASSERT_EQ(scripts.size(), 1u) << "the page build should emit one script";
    const auto hashes = built.table.hashes_for_document("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    // 8 characters for 'sha256- with its opening quote, 44 of Base64 and the closing quote make
    // 53. As 32 bytes leave a remainder of 2 when split in threes, the Base64 ends in exactly one
    // "=".
    EXPECT_EQ(hashes[0].size(), 53u);
    EXPECT_TRUE(hashes[0].starts_with("'sha256-"));
    EXPECT_TRUE(hashes[0].ends_with("='"));
    // The hash covers the decoded script, not the Brotli stream that the table stores.
    EXPECT_EQ(hashes[0], expected_script_hash(*built.table.get(scripts[0])));
    // No document has hashes of its own.
    const auto other = built.table.hashes_for_document("/guide/index.html");
    EXPECT_EQ(std::vector<std::string_view>(other.begin(), other.end()),
              std::vector<std::string_view>(hashes.begin(), hashes.end()));
  }
}

TEST(EmbeddedAssets, TheDocumentNamesOnlyFilesOfTheTable) {
  for (const auto& built : built_tables()) {
    SCOPED_TRACE(built.name);
    const auto document = built.table.get("/index.html");
    ASSERT_TRUE(document.has_value());
    const std::string html(document->begin(), document->end());
    // The optional dot accepts both "./assets/..." and "/assets/...", and the captured part starts
    // at the slash so that it is a table key. It ends before a query or fragment:
    // "./assets/a.js?v=1" gives "/assets/a.js".
    const std::regex reference(R"re((?:src|href)="\.?(/assets/[^"?#]+))re");
    int found = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference);
         it != std::sregex_iterator(); ++it) {
      ++found;
      const std::string key = (*it)[1].str();
      EXPECT_TRUE(built.table.get(key).has_value()) << key;
    }
    EXPECT_GE(found, 2) << "the document loads its script and its stylesheet";
  }
}

TEST(EmbeddedAssets, BrotliDecoderRejectsDamagedStreams) {
  const auto table = testing::fixture_asset_table();
  const auto stored = table.list().front().stored;
  // The intact stream must decode first, so that the failures below can be put down to the damage.
  ASSERT_TRUE(decode_brotli(stored).has_value());
  std::vector<std::uint8_t> copy(stored.begin(), stored.end());
  // One byte short, then one byte too many: the decoder has to reach the end of the stream exactly
  // at the end of the input.
  EXPECT_FALSE(decode_brotli(std::span(copy).first(copy.size() - 1)).has_value());
  copy.push_back(0);
  EXPECT_FALSE(decode_brotli(copy).has_value());
  EXPECT_FALSE(decode_brotli({}).has_value());
  const std::vector<std::uint8_t> garbage(64, 0xff);
  EXPECT_FALSE(decode_brotli(garbage).has_value());
}

}  // namespace
}  // namespace kivo::config
