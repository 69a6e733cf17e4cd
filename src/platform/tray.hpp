#pragma once
// The notification-area icon and its menu.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/types.hpp"

namespace kivo::platform {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
};
struct MenuSeparator {};
using MenuEntry = std::variant<MenuItem, MenuSeparator>;

enum class MouseButton { kLeft, kRight, kMiddle };
enum class ButtonState { kDown, kUp };

struct TrayIconEvent {
  enum class Kind { kClick, kDoubleClick, kEnter, kMove, kLeave } kind = Kind::kClick;
  std::string icon_id;
  CursorPosition cursor;
  MouseButton button = MouseButton::kLeft;  // clicks only
  ButtonState state = ButtonState::kUp;     // clicks only
};

struct TraySpec {
  std::string id;  // "main"
  std::optional<RgbaView> icon;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = false;
  std::function<void(const TrayIconEvent&)> on_icon_event;
  std::function<void(const std::string& item_id)> on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon until the process ends. Handlers run on the main thread.
  virtual Status build(TraySpec spec) = 0;
};

}  // namespace kivo::platform
