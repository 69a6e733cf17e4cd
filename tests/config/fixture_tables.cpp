/*
 * Pairs each generated asset table with the build folder it came from, and finds keys by their
 * ending so that tests need not spell out built file names.
 */
#include "fixture_tables.hpp"

#include "config/embedded_assets.hpp"

namespace kivo::config::testing {

std::vector<BuiltTable> built_tables() {
  return {
      BuiltTable{"fixture", fixture_asset_table(), KIVO_FIXTURE_DIST},
      BuiltTable{"program", embedded_asset_table(), KIVO_PAGE_DIST},
  };
}

std::string first_key_ending(const AssetTable& table, std::string_view ending) {
  for (const auto& entry : table.list()) {
    if (entry.key.ends_with(ending)) return std::string(entry.key);
  }
  return "";
}

}  // namespace kivo::config::testing
