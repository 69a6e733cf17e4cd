#pragma once
// Web-view windows: created from a label, a page address and creation
// attributes; operated on by label.
//
// Threading contract, which every backend keeps:
// - On the main thread an operation takes effect before it returns, except
//   destroy(), which the main loop carries out after the work in hand.
// - From any other thread, operations (show, hide, focus, decorations, shadow,
//   sizes, position, destroy) are queued to the main thread in the order
//   requested and return once queued: their failure then only means that
//   queuing failed. Queries (outer position, inner size, current monitor) and
//   window creation wait for the main thread's answer.
// - destroy() frees the label at once: a lookup finds nothing afterwards and a
//   new window of the same label may be created straight away.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/types.hpp"

namespace kivo::platform {

enum class PageLoadState { kStarted, kFinished };

class Window;
using WindowPtr = std::shared_ptr<Window>;
using PageLoadHandler = std::function<void(const WindowPtr& window, PageLoadState state)>;

// Creation attributes. Sizes and the creation position are logical pixels.
struct WindowSpec {
  std::string label;
  std::string title;
  // The page address relative to the application's embedded page, e.g.
  // "index.html" or "index.html?mode=ask".
  std::string url;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;  // absent: the backend's default
  bool centered = false;                    // centred by the backend
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool transparent = false;  // window and web view together
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;  // window and web view together
  bool shadow = true;   // drop shadow of an undecorated window
  // The window takes over from the screen curtain (see screen_capture.hpp):
  // once it is shown and has painted, the backend lowers the curtain. The
  // backend also lowers it when the window is still not shown some seconds
  // after its creation, so a page that never shows cannot leave the screen
  // frozen.
  bool replaces_curtain = false;
  PageLoadHandler on_page_load;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status destroy() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_inner_size(PhysicalSize size) = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;

  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  // The monitor the window is on; nullopt when it is on none.
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<bool> is_visible() = 0;
};

}  // namespace kivo::platform
