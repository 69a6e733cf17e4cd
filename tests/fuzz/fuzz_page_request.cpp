// The two request resolvers of the custom schemes. Any page address gets a
// file of the table (or the plain not-found text), and any asset address gets
// 403, 404 or the bytes of a file that lies inside the scope, never one
// outside it, whatever dots, slashes, percent escapes or links it holds.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_scope.hpp"
#include "config/page_request.hpp"
#include "fuzz_check.hpp"
#include "fuzz_page_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A cache folder with a small scope: two files inside, a secret beside the
// scope and a link that points out of it. Made once per run.
struct Scope {
  fs::path root;
  fs::path dir;
  Scope() {
    std::string pattern = (fs::temp_directory_path() / "kivo-fuzz-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    dir = config::asset_scope_dir(root);
    fs::create_directories(dir / "sub");
    write(dir / "a.png", "inside-a");
    write(dir / "sub" / "b.txt", "inside-b");
    write(root / "secret", "outside");
    write(root / "captures-old", "outside");
    fs::create_symlink("../secret", dir / "out");
    std::atexit([] { fs::remove_all(instance().root); });
  }
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static const Scope& instance() {
    static const Scope scope;
    return scope;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);

  const config::AssetTable table = fuzz::page_table();
  if (auto page = config::resolve_page_request(table, path)) {
    const auto stored = table.get(page->key);
    KIVO_FUZZ_CHECK(stored.has_value(), path);
    KIVO_FUZZ_CHECK(page->body == *stored, path);
    KIVO_FUZZ_CHECK(page->content_type == config::page_content_type(page->key), path);
  }

  const Scope& scope = Scope::instance();
  const auto asset = config::resolve_asset_request(scope.dir, path);
  KIVO_FUZZ_CHECK(asset.status == config::kAssetOk || asset.status == config::kAssetForbidden ||
                      asset.status == config::kAssetNotFound,
                  path);
  if (asset.status == config::kAssetOk) {
    KIVO_FUZZ_CHECK(asset.body == bytes_of("inside-a") || asset.body == bytes_of("inside-b"), path);
  } else {
    KIVO_FUZZ_CHECK(asset.body.empty(), path);
  }
  return 0;
}
