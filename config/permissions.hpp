#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kivo::config {

// The labels of the four windows, exactly as the windows are created.
inline constexpr std::array<std::string_view, 4> kWindowLabels{"action", "overlay", "settings",
                                                               "toolbar"};

// Names of the shell's own page operations start with this; every other name a page sends is
// one of the program's own commands.
inline constexpr std::string_view kShellOperationPrefix = "shell:";

// The shell operations the page bridge calls.
inline constexpr std::string_view kAppVersion = "shell:app.version";
inline constexpr std::string_view kEventListen = "shell:event.listen";
inline constexpr std::string_view kEventUnlisten = "shell:event.unlisten";
inline constexpr std::string_view kWindowStartDrag = "shell:window.start_drag";
inline constexpr std::string_view kWindowToggleMaximize = "shell:window.toggle_maximize";

// The shell's internal fetch of a per-call channel's data. It is exempt from the window grant
// so that a channel works in every window.
inline constexpr std::string_view kChannelFetchOperation = "shell:channel.fetch";

// One area of the shell's default permission set.
struct PermissionArea {
  std::string_view area;
  std::span<const std::string_view> operations;
};

// The shell's default permission set, by area (application, events, images, menus, paths,
// resources, tray, web views, windows).
std::span<const PermissionArea> default_permission_areas();

// What the grant adds to the default set: closing a window and starting a window drag.
std::span<const std::string_view> extra_granted_operations();

// Which windows an operation is granted to: bit i stands for kWindowLabels[i].
struct GrantEntry {
  std::uint8_t windows = 0;
};

// The permission grant: which shell operations the windows may call. It applies to the
// application's own pages only and denies nothing beyond what it leaves out.
struct PermissionGrant {
  std::span<const std::string_view> windows;
  bool application_pages_only = true;
  std::unordered_map<std::string_view, GrantEntry> operations;
};

// The grant of the four windows: the default set plus the two extra window operations.
PermissionGrant build_permission_grant();

// A call that arrives from a page.
struct PageCall {
  std::string_view command;            // "shell:..." or an own command's name
  std::string_view window_label;       // of the calling web view
  bool served_by_application = false;  // the page came from the program's own page scheme
};

// How an allowed call is to be run.
enum class PageCallRoute { kShellOperation, kOwnCommand, kChannelFetch };

// The decision for one call, in this order: nothing from a page the application did not
// serve; the channel fetch runs in every window; a shell operation only when the grant holds
// it for the calling window; an own command without a check. A refusal carries the shell's
// permission error, and nothing is run.
std::expected<PageCallRoute, std::string> decide_page_call(const PermissionGrant& grant,
                                                           const PageCall& call);

}  // namespace kivo::config
