/*
 * Gathers the package constants, the fixed settings and the caller's asset table into the single
 * AppContext the shell starts from. The version text is parsed before anything is assembled, so a
 * malformed one comes back as the error and no half-filled context gets out.
 */
#include "config/app_context.hpp"

#include <array>
#include <utility>

#include "config/asset_scope.hpp"
#include "config/default_window_icon.hpp"
#include "config/package_info.hpp"

namespace kivo::config {
namespace {

using package_info::kIdentifier;
using package_info::kProductName;
using package_info::kVersion;

// Must have static storage: BundleSection keeps only a span, which would dangle over an array
// local to the builder.
constexpr std::array<std::string_view, 4> kBundleIcons{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.ico"};
constexpr std::array<std::string_view, 1> kAuthors{package_info::kAuthors};

}  // namespace

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
  auto version = parse_semantic_version(kVersion);
  if (!version) return std::unexpected(std::move(version.error()));

  AppContext context;
  // Keeps the version as text, while the package section takes the parsed form; both come from
  // kVersion, so they cannot disagree.
  context.identity = Identity{kProductName, kVersion, kIdentifier};
  context.app = AppSection{
      .declared_windows = {},
      .declares_tray_icon = false,
      .content_security_policy = std::nullopt,
      .asset_protocol = AssetProtocolSettings{.enabled = true, .scope_folder = kAssetScopeFolder},
      .global_page_object = false,
      .freeze_prototype = false,
  };
  context.build = BuildSection{
      .page_dist = "../dist",
      .dev_page = DevPageAddress{.scheme = "http", .host = "127.0.0.1", .port = 1421, .path = "/"},
  };
  context.bundle = BundleSection{kBundleIcons};
  context.package = PackageInfo{
      .name = kProductName,
      .version = *version,
      .authors = kAuthors,
      .description = package_info::kDescription,
      .package_name = package_info::kPackageName,
  };
  // One constant gives both sides, so the pixels must fill a square at four bytes each: a side of
  // 32 would need 4096 bytes.
  context.default_window_icon =
      WindowIcon{default_window_icon_rgba(), kDefaultWindowIconSize, kDefaultWindowIconSize};
  context.assets = assets;
  context.grant = build_permission_grant();
  return context;
}

}  // namespace kivo::config
