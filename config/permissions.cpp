/*
 * Builds the table of shell operations that windows may call and decides each page call against
 * it. The constant lists below are grouped into areas; build_permission_grant flattens them,
 * together with the extra operations, into one map from operation name to a bit mask of windows.
 * decide_page_call then checks the origin of the page, the channel fetch, and the grant, in that
 * order. It only returns a route or a refusal text; running the call is left to the caller.
 */
#include "config/permissions.hpp"

#include "config/messages.hpp"
#include "config/text_util.hpp"

namespace kivo::config {
namespace {

// The sizes of these lists are written out by hand. A name added without raising the size does not
// compile, while a size larger than the list leaves empty names at the end, which
// build_permission_grant would enter into the map as well.
constexpr std::array<std::string_view, 8> kAppOperations{
    kAppVersion,
    "shell:app.name",
    "shell:app.shell_version",
    "shell:app.identifier",
    "shell:app.bundle_type",
    "shell:app.listen",
    "shell:app.unlisten",
    "shell:app.supports_multiple_windows",
};

// Listen and unlisten come from the shared constants in the header, so the granted name and the
// constant cannot drift apart.
constexpr std::array<std::string_view, 4> kEventOperations{
    kEventListen, kEventUnlisten, "shell:event.emit", "shell:event.emit_to"};

constexpr std::array<std::string_view, 5> kImageOperations{
    "shell:image.from_rgba", "shell:image.from_bytes", "shell:image.from_path",
    "shell:image.rgba",      "shell:image.size",
};

constexpr std::array<std::string_view, 22> kMenuOperations{
    "shell:menu.create",
    "shell:menu.append",
    "shell:menu.prepend",
    "shell:menu.insert",
    "shell:menu.remove",
    "shell:menu.remove_at",
    "shell:menu.items",
    "shell:menu.get",
    "shell:menu.popup",
    "shell:menu.create_default",
    "shell:menu.set_as_app_menu",
    "shell:menu.set_as_window_menu",
    "shell:menu.set_as_macos_window_menu",
    "shell:menu.set_as_macos_help_menu",
    "shell:menu.text",
    "shell:menu.set_text",
    "shell:menu.is_enabled",
    "shell:menu.set_enabled",
    "shell:menu.set_accelerator",
    "shell:menu.is_checked",
    "shell:menu.set_checked",
    "shell:menu.set_icon",
};

constexpr std::array<std::string_view, 8> kPathOperations{
    "shell:path.resolve_directory", "shell:path.resolve",
    "shell:path.normalize",         "shell:path.join",
    "shell:path.dirname",           "shell:path.extname",
    "shell:path.basename",          "shell:path.is_absolute",
};

constexpr std::array<std::string_view, 1> kResourceOperations{"shell:resources.release"};

constexpr std::array<std::string_view, 12> kTrayOperations{
    "shell:tray.create",
    "shell:tray.get_by_id",
    "shell:tray.remove_by_id",
    "shell:tray.set_icon",
    "shell:tray.set_menu",
    "shell:tray.set_tooltip",
    "shell:tray.set_title",
    "shell:tray.set_visible",
    "shell:tray.set_temp_dir_path",
    "shell:tray.set_icon_as_template",
    "shell:tray.set_icon_with_template",
    "shell:tray.set_show_menu_on_left_click",
};

constexpr std::array<std::string_view, 4> kWebviewOperations{
    "shell:webview.list", "shell:webview.position", "shell:webview.size",
    "shell:webview.toggle_devtools"};

// Queries only, plus the shell's own maximise toggle: nothing here shows, hides, moves,
// sizes, focuses, decorates or creates a window.
constexpr std::array<std::string_view, 28> kWindowOperations{
    "shell:window.list",
    "shell:window.scale_factor",
    "shell:window.inner_position",
    "shell:window.outer_position",
    "shell:window.inner_size",
    "shell:window.outer_size",
    "shell:window.is_fullscreen",
    "shell:window.is_minimized",
    "shell:window.is_maximized",
    "shell:window.is_focused",
    "shell:window.is_decorated",
    "shell:window.is_resizable",
    "shell:window.is_maximizable",
    "shell:window.is_minimizable",
    "shell:window.is_closable",
    "shell:window.is_visible",
    "shell:window.is_enabled",
    "shell:window.is_always_on_top",
    "shell:window.title",
    "shell:window.current_monitor",
    "shell:window.primary_monitor",
    "shell:window.monitor_from_point",
    "shell:window.available_monitors",
    "shell:window.cursor_position",
    "shell:window.theme",
    "shell:window.activity_name",
    "shell:window.scene_identifier",
    kWindowToggleMaximize,
};

// Kept apart from the window area although the names share its prefix, so default_permission_areas
// does not report them as defaults.
constexpr std::array<std::string_view, 2> kExtraOperations{"shell:window.close", kWindowStartDrag};

// Each area holds a span over one of the arrays above, so a new array has no effect on the grant
// until it is listed here. The area name is only a label; the grant is keyed by the full operation
// names.
constexpr std::array<PermissionArea, 9> kDefaultAreas{
    PermissionArea{"app", kAppOperations},       PermissionArea{"event", kEventOperations},
    PermissionArea{"image", kImageOperations},   PermissionArea{"menu", kMenuOperations},
    PermissionArea{"path", kPathOperations},     PermissionArea{"resources", kResourceOperations},
    PermissionArea{"tray", kTrayOperations},     PermissionArea{"webview", kWebviewOperations},
    PermissionArea{"window", kWindowOperations},
};

// One bit per label: four labels give (1 << 4) - 1 = 15. The mask is eight bits wide, so it has
// room for at most eight windows.
constexpr std::uint8_t kAllWindows = (1U << kWindowLabels.size()) - 1U;

// Bit of a window label; 0 for a label that is none of the four.
std::uint8_t window_bit(std::string_view label) {
  for (std::size_t i = 0; i < kWindowLabels.size(); ++i) {
    // The position in kWindowLabels picks the bit: "settings" is at index 2 and gives 4. The
    // comparison is exact, including case.
    if (kWindowLabels[i] == label) return static_cast<std::uint8_t>(1U << i);
  }
  return 0;
}

}  // namespace

// The span refers to constants that live as long as the program, so callers may keep it.
std::span<const PermissionArea> default_permission_areas() { return kDefaultAreas; }

std::span<const std::string_view> extra_granted_operations() { return kExtraOperations; }

// The map's keys and the window list are views of constant text, so the grant can be copied or
// moved freely without owning any names. Indexing the map creates an entry on first use, and a
// name listed twice simply gets the same mask again.
PermissionGrant build_permission_grant() {
  PermissionGrant grant;
  grant.windows = kWindowLabels;
  grant.application_pages_only = true;
  for (const auto& area : kDefaultAreas) {
    for (const auto operation : area.operations) grant.operations[operation].windows = kAllWindows;
  }
  for (const auto operation : kExtraOperations) grant.operations[operation].windows = kAllWindows;
  return grant;
}

// Takes the grant read-only and keeps no state between calls, so the same grant and call give the
// same decision.
std::expected<PageCallRoute, std::string> decide_page_call(const PermissionGrant& grant,
                                                           const PageCall& call) {
  // A foreign page gets nothing, not even the permission-free parts.
  if (!call.served_by_application) {
    return std::unexpected(std::string(kCallerNotApplicationPage));
  }
  // This test has to precede the prefix test: the channel name also starts with "shell:" but is in
  // none of the lists, so the grant lookup would refuse it.
  if (call.command == kChannelFetchOperation) return PageCallRoute::kChannelFetch;
  if (call.command.starts_with(kShellOperationPrefix)) {
    const auto it = grant.operations.find(call.command);
    const std::uint8_t bit = window_bit(call.window_label);
    // An operation that is not in the map, a label that is no known window and a cleared bit all
    // end in the same refusal. For "toolbar" the bit is 8, and a mask of 15 lets it through.
    if (it == grant.operations.end() || bit == 0 || (it->second.windows & bit) == 0) {
      return std::unexpected(
          fill_message(kShellOperationNotAllowed, call.command, call.window_label));
    }
    return PageCallRoute::kShellOperation;
  }
  // Any name without the shell prefix ends here, even an empty or unknown one; neither the name
  // nor the window label has been checked.
  return PageCallRoute::kOwnCommand;
}

}  // namespace kivo::config
