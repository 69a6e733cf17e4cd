#pragma once
// A shortcut the desktop binds to a command instead of reporting it to us:
// the command starts the program with kShortcutFlag (single_instance.hpp),
// that start hands over to the running instance, and the instance takes the
// hand-over as the shortcut's press. Shortcut routes of this kind implement
// this beside GlobalShortcuts.

namespace kivo::platform::gtk {

class ForwardedShortcut {
 public:
  virtual ~ForwardedShortcut() = default;
  // Main thread: a start made by the binding reached this instance. Runs the
  // handler for a press and a release; false when no shortcut is registered
  // to take it (the start is then an ordinary second start).
  virtual bool press_forwarded() = 0;
};

}  // namespace kivo::platform::gtk
