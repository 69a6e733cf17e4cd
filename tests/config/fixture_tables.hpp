#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/asset_table.hpp"

namespace kivo::config::testing {

// The table generated from tests/config/fixture-dist (library kivo_fixture_assets).
AssetTable fixture_asset_table();

// A generated table together with the folder it was made from.
struct BuiltTable {
  std::string name;
  AssetTable table;
  std::filesystem::path dist;
};

// The fixture table and the program's own table (the real page build once web/ has one).
std::vector<BuiltTable> built_tables();

// The first key of the table with this ending (".js", ".css", ".png"), or "".
std::string first_key_ending(const AssetTable& table, std::string_view ending);

}  // namespace kivo::config::testing
