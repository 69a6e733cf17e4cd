#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/asset_table.hpp"
#include "config/permissions.hpp"
#include "config/semantic_version.hpp"

namespace kivo::config {

struct Identity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;  // names the application cache directory
};

struct AssetProtocolSettings {
  bool enabled = false;
  // The folder of the application cache directory that pages may load files from, at any
  // depth; nothing is denied inside it.
  std::string_view scope_folder;
};

// The application section: the shell declares no window, no tray icon and no content security
// policy of its own, exposes no global page object and freezes no prototype.
struct AppSection {
  std::span<const std::string_view> declared_windows;
  bool declares_tray_icon = false;
  std::optional<std::string_view> content_security_policy;
  AssetProtocolSettings asset_protocol;
  bool global_page_object = false;
  bool freeze_prototype = false;
};

struct DevPageAddress {
  std::string_view scheme;
  std::string_view host;
  std::uint16_t port = 0;
  std::string_view path;
};

struct BuildSection {
  std::string_view page_dist;  // relative to the native program's project folder
  DevPageAddress dev_page;
};

struct BundleSection {
  std::span<const std::string_view> icons;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::span<const std::string_view> authors;
  std::string_view description;
  std::string_view package_name;
};

// Straight-alpha RGBA pixels in read-only data.
struct WindowIcon {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Everything the shell is given at start-up besides code. Built once, then read-only; every
// text and byte it holds lives in the program's read-only data.
struct AppContext {
  Identity identity;
  AppSection app;
  BuildSection build;
  BundleSection bundle;
  PackageInfo package;
  std::optional<WindowIcon> default_window_icon;
  AssetTable assets;
  PermissionGrant grant;
};

// Builds the context around the embedded asset table. It parses only constants, so a failure
// means a broken build; start-up reports it and ends the program.
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

}  // namespace kivo::config
