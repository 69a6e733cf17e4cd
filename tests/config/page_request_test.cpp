/*
 * Checks how a request from the page becomes a table key, a content type and a body. The tests go
 * from the parts to the whole: key normalisation, types by extension, then full resolution against
 * the fixture table, every built table and hand-made tables with damaged streams. A request that
 * names no decodable entry may still match with ".html" or "/index.html" added; otherwise it gets
 * the main document, and it fails only when that cannot be decoded either.
 */
#include "config/page_request.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fixture_tables.hpp"

namespace kivo::config {
namespace {

using testing::built_tables;
using testing::first_key_ending;
using testing::fixture_asset_table;

// An unreadable file gives an empty vector, which then differs from any served body that has
// content.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "/assets/index-x.js" written with its first "-" as "%2D".
std::string hyphen_encoded(const std::string& key) {
  // A key without a hyphen comes back unchanged, which is why the fixture test first asserts that
  // the script's name has one.
  std::string out = key;
  const auto dash = out.find('-');
  if (dash != std::string::npos) out.replace(dash, 1, "%2D");
  return out;
}

std::string with_backslashes(std::string key) {
  for (auto& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

TEST(PageAssetKey, SegmentsAreNormalisedButDotDotIsKept) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  // Empty and "." segments vanish, backslashes count as separators, and the key gets one leading
  // slash and no trailing one. ".." stays an ordinary segment, so "assets/../a.js" does not turn
  // into the key "/a.js".
  const Case cases[] = {
      {"index.html", "/index.html"},
      {"assets/a.js", "/assets/a.js"},
      {"assets\\a.js", "/assets/a.js"},
      {"./assets//a.js", "/assets/a.js"},
      {"assets/./a.js/", "/assets/a.js"},
      {"assets/../a.js", "/assets/../a.js"},
      {"..\\..\\etc\\passwd", "/../../etc/passwd"},
      {"", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_asset_key(c.path), c.key) << c.path;
}

TEST(PageContentType, ByExtension) {
  EXPECT_EQ(page_content_type("/index.html"), "text/html");
  EXPECT_EQ(page_content_type("/assets/index-x.js"), "text/javascript");
  EXPECT_EQ(page_content_type("/assets/index-x.css"), "text/css");
  EXPECT_EQ(page_content_type("/assets/mark-x.png"), "image/png");
  // The extension is matched without regard to case.
  EXPECT_EQ(page_content_type("/assets/LOGO.PNG"), "image/png");
  EXPECT_EQ(page_content_type("/assets/font.woff2"), "font/woff2");
  EXPECT_EQ(page_content_type("/assets/blob"), "application/octet-stream");
  // The dot belongs to a folder name here; only the last segment can supply an extension.
  EXPECT_EQ(page_content_type("/assets.d/blob"), "application/octet-stream");
}

TEST(PageRequest, FixtureRequestsResolveWithFallbacks) {
  const AssetTable table = fixture_asset_table();
  const std::string script = first_key_ending(table, ".js");
  const std::string style = first_key_ending(table, ".css");
  const std::string image = first_key_ending(table, ".png");
  // first_key_ending answers "" when nothing matches, and an empty request resolves to the
  // document, so a missing file has to stop the test here.
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());
  ASSERT_FALSE(image.empty());
  ASSERT_NE(script.find('-'), std::string::npos);

  struct Case {
    std::string request;
    std::string key;
    std::string_view type;
  };
  // Unknown paths, bytes that are not UTF-8 ("%FF%FE") and malformed escapes ("%zz") all get the
  // document instead of an error. "/assets/" does too, as it names a folder without an index page,
  // while "/guide" finds its own. The spellings of the script with "%2D", backslashes, "/." or a
  // doubled slash must all reach the same entry.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},  // "<path>.html"
      {"/index.html?mode=ocr", "/index.html", "text/html"},
      {"/index.html#top", "/index.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/assets/index-missing.js", "/index.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},  // "<path>/index.html"
      {"/guide/", "/guide/index.html", "text/html"},
      {script, script, "text/javascript"},
      {script + "/", script, "text/javascript"},
      {hyphen_encoded(script), script, "text/javascript"},
      {with_backslashes(script), script, "text/javascript"},
      {"/." + script, script, "text/javascript"},
      {"//" + script.substr(1), script, "text/javascript"},
      {"/guide/.." + script, "/index.html", "text/html"},  // ".." is not resolved
      {"/%2e%2e" + script, "/index.html", "text/html"},
      {"/%FF%FE", "/index.html", "text/html"},
      {"/%zz", "/index.html", "text/html"},
      {style, style, "text/css"},
      {image, image, "image/png"},
  };
  for (const auto& c : cases) {
    const auto response = resolve_page_request(table, c.request);
    ASSERT_TRUE(response.has_value()) << c.request << ": " << response.error();
    EXPECT_EQ(response->key, c.key) << c.request;
    EXPECT_EQ(response->content_type, c.type) << c.request;
    // substr(1) drops the key's leading slash: joining a path with an absolute one would discard
    // the folder on the left.
    EXPECT_EQ(response->body,
              file_bytes(std::filesystem::path(KIVO_FIXTURE_DIST) / c.key.substr(1)))
        << c.request;
  }
}

TEST(PageRequest, EveryBuiltTableServesEachEntryAndFallsBackToTheDocument) {
  for (const auto& built : built_tables()) {
    SCOPED_TRACE(built.name);
    for (const auto& entry : built.table.list()) {
      // Keys are sent as requests just as they are stored, so decoding and normalisation must
      // leave each of them unchanged.
      const auto response = resolve_page_request(built.table, entry.key);
      ASSERT_TRUE(response.has_value()) << entry.key;
      EXPECT_EQ(response->key, entry.key);
      EXPECT_EQ(response->content_type, page_content_type(entry.key));
      EXPECT_EQ(response->body, file_bytes(built.dist / std::string(entry.key.substr(1))));
    }
    for (const auto* request : {"", "/", "/assets/", "/assets/nothing-here.js", "/index"}) {
      const auto response = resolve_page_request(built.table, request);
      ASSERT_TRUE(response.has_value()) << request;
      EXPECT_EQ(response->key, "/index.html") << request;
      EXPECT_EQ(response->content_type, "text/html") << request;
    }
    // The page build's own types.
    EXPECT_EQ(page_content_type(first_key_ending(built.table, ".js")), "text/javascript");
    EXPECT_EQ(page_content_type(first_key_ending(built.table, ".css")), "text/css");
  }
}

// A table built by hand around damaged streams: the document's stream is taken from the
// fixture table, the damaged ones are cut or extended copies of it.
class DamagedTable : public ::testing::Test {
 protected:
  // Prepares the streams that the tests put into their own tables. A fatal failure here keeps the
  // test body from running.
  void SetUp() override {
    const AssetTable fixture = fixture_asset_table();
    for (const auto& entry : fixture.list()) {
      // A view, not a copy. It is used after the local table is gone, so the bytes must not depend
      // on the lifetime of that object.
      if (entry.key == "/index.html") good_ = entry.stored;
    }
    ASSERT_FALSE(good_.empty());
    document_ = *fixture.get("/index.html");
    // The first half of a valid stream: it starts correctly but never reaches its end.
    truncated_.assign(good_.begin(), good_.begin() + static_cast<std::ptrdiff_t>(good_.size() / 2));
    extended_.assign(good_.begin(), good_.end());
    // A complete stream followed by one stray byte.
    extended_.push_back(0x00);
  }

  // The hand-made entries refer to these buffers without owning them, so a test must not resize or
  // reassign them while its table is in use.
  std::span<const std::uint8_t> good_;
  std::vector<std::uint8_t> document_;
  std::vector<std::uint8_t> truncated_;
  std::vector<std::uint8_t> extended_;
  std::vector<std::uint8_t> empty_;
};

TEST_F(DamagedTable, UndecodableEntriesCountAsAbsent) {
  // "/index.html" and "/page.html" share the intact stream, so both decode to the same document.
  // "/page" is present but damaged, which separates an entry that exists from one that can be
  // served.
  const EmbeddedAsset entries[] = {
      {"/index.html", good_}, {"/broken.js", truncated_}, {"/trailing.css", extended_},
      {"/empty.png", empty_}, {"/page", truncated_},      {"/page.html", good_},
  };
  const AssetTable table(entries, {});
  EXPECT_FALSE(table.get("/broken.js").has_value());
  EXPECT_FALSE(table.get("/trailing.css").has_value());
  EXPECT_FALSE(table.get("/empty.png").has_value());
  // A key that is not in the table gives the same empty result as a damaged entry, so callers
  // cannot tell the two apart.
  EXPECT_FALSE(table.get("/absent").has_value());

  struct Case {
    std::string_view request;
    std::string_view key;
  };
  const Case cases[] = {
      {"/broken.js", "/index.html"},
      {"/trailing.css", "/index.html"},
      {"/empty.png", "/index.html"},
      {"/page", "/page.html"},  // the undecodable "/page" gives way to "<path>.html"
  };
  for (const auto& c : cases) {
    const auto response = resolve_page_request(table, c.request);
    ASSERT_TRUE(response.has_value()) << c.request;
    EXPECT_EQ(response->key, c.key) << c.request;
    // The type follows the entry that was served, not the request: "/broken.js" is answered as
    // text/html.
    EXPECT_EQ(response->content_type, "text/html") << c.request;
    EXPECT_EQ(response->body, document_) << c.request;
  }
}

TEST_F(DamagedTable, FailsOnlyWhenTheDocumentCannotBeProduced) {
  // "/app.js" carries the document's intact stream, so its body is compared with document_ further
  // down despite its name.
  const EmbeddedAsset broken_document[] = {{"/index.html", truncated_}, {"/app.js", good_}};
  const AssetTable table(broken_document, {});
  const auto missing = resolve_page_request(table, "/settings%20page");
  ASSERT_FALSE(missing.has_value());
  // The message quotes the request as it was sent, with "%20" still encoded.
  EXPECT_EQ(missing.error(), "page asset not found: /settings%20page");
  // A file that is present is still served.
  const auto present = resolve_page_request(table, "/app.js");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(present->body, document_);

  // A default-constructed table has no entries, so even "/" has nothing to fall back on.
  const AssetTable empty_table;
  EXPECT_EQ(resolve_page_request(empty_table, "/").error(), "page asset not found: /");
}

}  // namespace
}  // namespace kivo::config
