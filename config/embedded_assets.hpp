#pragma once

#include "config/asset_table.hpp"

namespace kivo::config {

// The page files built into the program (library kivo_assets, generated from the page build
// at build time). Start-up hands it to build_app_context.
AssetTable embedded_asset_table();

}  // namespace kivo::config
