#include "config/asset_scope.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kivo::config {
namespace {

namespace fs = std::filesystem;

// The page side's encodeURIComponent: everything but A-Z a-z 0-9 - _ . ! ~ * ' ( ) escaped.
std::string encode_uri_component(std::string_view text) {
  static constexpr std::string_view kKeep = "-_.!~*'()";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
        kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

// The address path the page asks for: "/" + encodeURIComponent(path).
std::string address_of(const fs::path& path) { return "/" + encode_uri_component(path.string()); }

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string body_text(const AssetResponse& response) {
  return {response.body.begin(), response.body.end()};
}

// root/
//   outside.txt
//   cache/                 the application cache directory
//     secret.txt           inside the cache directory, outside the captures folder
//     captures/            the scope
//       capture-1.png, sub/selection-2.png, folder/
//       link-in -> capture-1.png, link-out -> ../secret.txt, dir-out -> ../..
//       fifo
//     captures-evil/x.png  same prefix, different folder
//   linked-cache -> cache
class AssetScope : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kivo-scope-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    cache_ = root_ / "cache";
    scope_ = cache_ / "captures";
    write(root_ / "outside.txt", "outside");
    write(cache_ / "secret.txt", "secret");
    write(scope_ / "capture-1.png", "capture one");
    write(scope_ / "sub" / "selection-2.png", "selection two");
    write(cache_ / "captures-evil" / "x.png", "evil");
    fs::create_directories(scope_ / "folder");
    fs::create_symlink("capture-1.png", scope_ / "link-in");
    fs::create_symlink("../secret.txt", scope_ / "link-out");
    fs::create_symlink("../..", scope_ / "dir-out");
    ASSERT_EQ(::mkfifo((scope_ / "fifo").c_str(), 0600), 0);
    fs::create_directory_symlink(cache_, root_ / "linked-cache");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_, cache_, scope_;
};

TEST_F(AssetScope, ServesFilesBelowTheCapturesFolder) {
  struct Case {
    std::string request;
    std::string body;
    std::string_view type;
  };
  const Case cases[] = {
      {address_of(scope_ / "capture-1.png"), "capture one", "image/png"},
      {address_of(scope_ / "sub" / "selection-2.png"), "selection two", "image/png"},
      {address_of(scope_ / "capture-1.png") + "?t=1", "capture one", "image/png"},
      {address_of(scope_ / ".." / "captures" / "capture-1.png"), "capture one", "image/png"},
      {address_of(scope_ / "link-in"), "capture one", "image/png"},  // typed by its target
      // Slashes left unencoded still name the same file.
      {"/" + (scope_ / "capture-1.png").string(), "capture one", "image/png"},
      // Reached through a linked parent: both sides are compared in canonical form.
      {address_of(root_ / "linked-cache" / "captures" / "capture-1.png"), "capture one",
       "image/png"},
  };
  for (const auto& c : cases) {
    const AssetResponse response = resolve_asset_request(scope_, c.request);
    EXPECT_EQ(response.status, kAssetOk) << c.request;
    EXPECT_EQ(body_text(response), c.body) << c.request;
    EXPECT_EQ(response.content_type, c.type) << c.request;
  }
  // The scope itself may be named through a link as well.
  const AssetResponse linked_scope = resolve_asset_request(root_ / "linked-cache" / "captures",
                                                           address_of(scope_ / "capture-1.png"));
  EXPECT_EQ(linked_scope.status, kAssetOk);
}

TEST_F(AssetScope, RefusesEverythingOutsideWith403) {
  const std::string encoded_scope = address_of(scope_);
  const std::string cases[] = {
      address_of(root_ / "outside.txt"),
      address_of(cache_ / "secret.txt"),  // the cache directory is not the scope
      address_of(cache_ / "captures-evil" / "x.png"),
      address_of(scope_ / ".." / "secret.txt"),
      address_of(scope_ / "missing" / ".." / ".." / "secret.txt"),
      encoded_scope + "%2F%2e%2e%2Fsecret.txt",
      encoded_scope + "%2F%2E%2E%2F%2E%2E%2Foutside.txt",
      address_of(scope_ / "link-out"),
      address_of(scope_ / "dir-out" / "outside.txt"),
      address_of(scope_ / "dir-out" / "cache" / "secret.txt"),
      address_of(scope_),
      address_of(scope_) + "%2F",
      address_of("/etc/passwd"),
      address_of(scope_ / "capture-1.png") + "%00",
      encoded_scope + "%00%2F..%2F..%2Foutside.txt",
      "/capture-1.png",  // relative once decoded
      "/" + encode_uri_component("captures/capture-1.png"),
      encoded_scope + "%2",
      encoded_scope + "%zz",
      "",
      "nothing",
  };
  for (const auto& request : cases) {
    const AssetResponse response = resolve_asset_request(scope_, request);
    EXPECT_EQ(response.status, kAssetForbidden) << request;
    EXPECT_TRUE(response.body.empty()) << request;
    EXPECT_TRUE(response.content_type.empty()) << request;
  }
}

TEST_F(AssetScope, AnswersInsidePathsThatCannotBeOpenedWith404) {
  const std::string cases[] = {
      address_of(scope_ / "missing.png"),
      address_of(scope_ / "sub" / "missing.png"),
      address_of(scope_ / "folder"),
      address_of(scope_ / "fifo"),  // opened without blocking, and not a regular file
      address_of(scope_ / "capture-1.png" / "child"),
      // A file is no folder: the system refuses these, though their canonical form is the file.
      address_of(scope_ / "capture-1.png") + "%2F",
      address_of(scope_ / "capture-1.png") + "%2F.",
      address_of(scope_ / "capture-1.png") + "%2Fx%2F..",
      "/" + (scope_ / "capture-1.png").string() + "/",
  };
  for (const auto& request : cases) {
    const AssetResponse response = resolve_asset_request(scope_, request);
    EXPECT_EQ(response.status, kAssetNotFound) << request;
    EXPECT_TRUE(response.body.empty()) << request;
  }
}

TEST_F(AssetScope, ACapturesFolderThatIsALinkIsRefused) {
  // The scope would move to the link's target, which lies outside the cache directory.
  write(root_ / "elsewhere" / "a.png", "elsewhere");
  const fs::path linked_scope = root_ / "other-cache" / "captures";
  fs::create_directories(linked_scope.parent_path());
  fs::create_directory_symlink(root_ / "elsewhere", linked_scope);
  for (const auto& request :
       {address_of(linked_scope / "a.png"), address_of(root_ / "elsewhere" / "a.png")}) {
    const AssetResponse response = resolve_asset_request(linked_scope, request);
    EXPECT_EQ(response.status, kAssetForbidden) << request;
    EXPECT_TRUE(response.body.empty()) << request;
  }
}

TEST_F(AssetScope, MissingCapturesFolderGives404Inside) {
  fs::remove_all(scope_);
  EXPECT_EQ(resolve_asset_request(scope_, address_of(scope_ / "capture-1.png")).status,
            kAssetNotFound);
  EXPECT_EQ(resolve_asset_request(scope_, address_of(cache_ / "secret.txt")).status,
            kAssetForbidden);
}

}  // namespace
}  // namespace kivo::config
