#pragma once
// The notification-area icon, its menu and their handlers.

#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace kivo::shell {

// Builds the menu ("开始截图", "设置", a separator, "退出 Kivo Rulo") and the
// icon "main" with the application's default icon when there is one. The
// left button never opens the menu: it starts a capture on release.
platform::Status build_tray(platform::Shell& shell, std::optional<platform::RgbaView> icon);

// A left-button release starts a capture; everything else does nothing.
void on_tray_icon_event(platform::Shell& shell, const platform::TrayIconEvent& event);

// "capture", "settings" and "quit" (which closes the flow and exits with 0).
void on_tray_menu_event(platform::Shell& shell, const std::string& item_id);

}  // namespace kivo::shell
