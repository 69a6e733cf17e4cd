#pragma once
// The asset table of the committed test page, for the page resolver's fuzzer.

#include "config/asset_table.hpp"

namespace kivo::fuzz {

kivo::config::AssetTable page_table();

}  // namespace kivo::fuzz
