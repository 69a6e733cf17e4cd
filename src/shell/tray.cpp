/*
 * Describes the tray icon and its menu to the shell and turns the user's actions on them into
 * captures, the settings window or the end of the program. The ids that build_tray gives the menu
 * items are the ones on_tray_menu_event compares, so the two must change together.
 */
#include "shell/tray.hpp"

#include "shell/capture_flow.hpp"
#include "shell/messages.hpp"
#include "shell/windows.hpp"

namespace kivo::shell {

platform::Status build_tray(platform::Shell& shell, std::optional<platform::RgbaView> icon) {
  platform::TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.icon = icon;
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = {
      platform::MenuItem{std::string(kTrayCaptureId), std::string(kTrayCaptureText), true, {}},
      platform::MenuItem{std::string(kTraySettingsId), std::string(kTraySettingsText), true, {}},
      platform::MenuSeparator{},
      platform::MenuItem{std::string(kTrayQuitId), std::string(kTrayQuitText), true, {}},
  };
  spec.menu_on_left_click = false;
  // The handlers run after this function has returned and hold a plain pointer, so the shell must
  // outlive them.
  platform::Shell* app = &shell;
  spec.on_icon_event = [app](const platform::TrayIconEvent& event) {
    on_tray_icon_event(*app, event);
  };
  spec.on_menu_event = [app](const std::string& item_id) { on_tray_menu_event(*app, item_id); };
  return shell.tray().build(std::move(spec));
}

void on_tray_icon_event(platform::Shell& shell, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::kClick &&
      event.button == platform::MouseButton::kLeft && event.state == platform::ButtonState::kUp) {
    begin_capture_flow(shell);
  }
}

// An unknown id does nothing. A failure to show the settings is dropped, as the handler returns
// nothing.
void on_tray_menu_event(platform::Shell& shell, const std::string& item_id) {
  if (item_id == kTrayCaptureId) {
    begin_capture_flow(shell);
  } else if (item_id == kTraySettingsId) {
    (void)show_settings_window(shell);
  } else if (item_id == kTrayQuitId) {
    close_capture_flow(shell);
    shell.request_exit(0);
  }
}

}  // namespace kivo::shell
