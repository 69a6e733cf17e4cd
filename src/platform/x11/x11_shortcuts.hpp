#pragma once
// System-wide shortcuts with XGrabKey on the root window. The grab is taken
// for every combination of the lock modifiers (Caps Lock, Num Lock, Scroll
// Lock), so the shortcut works whatever lock is on; a held key fires one
// press (auto-repeat is made detectable and repeats are dropped). Events come
// from the shell's X event filter on the main thread.

#include <string>
#include <vector>

#include "platform/shortcut.hpp"
#include "platform/x11/x11.hpp"

namespace kivo::platform::x11 {

// The X keysym of a normalised key name ("1", "A", "F5"); 0 when unknown.
unsigned long keysym_for_key(const std::string& key);

class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts() = default;
  ~X11Shortcuts() override;

  // Main thread, before the first registration: GDK's X connection.
  void attach(Display* display);

  // Main thread (the setup step registers the one shortcut).
  Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;

  // Main thread, from the shell's event filter: true when the event was one
  // of ours (it is then consumed).
  bool handle_event(XEvent& event);

  // Main thread, from the shell's GDK event handler: a key's release that
  // reached one of our windows, not the root. The input hold takes the
  // keyboard while the shortcut's key is still down and lets it go to the
  // overlay before the user lets go of the key: the release then comes as
  // the focused window's own event, and still ends the press, or the next
  // press would be taken for a repeat and lost. (There repeats come as
  // presses alone: XInput 2 reports no release between them.)
  void released_in_window(unsigned int keycode);

  // Releases every grab (the shell's end).
  void release_all();

 private:
  struct Grab {
    Shortcut shortcut;
    ShortcutHandler handler;
    int keycode = 0;
    unsigned int modifiers = 0;
    bool down = false;
  };

  unsigned int lock_masks_combined() const { return caps_mask_ | num_mask_ | scroll_mask_; }
  std::vector<unsigned int> lock_combinations() const;
  void read_modifier_map();

  Display* display_ = nullptr;
  unsigned int alt_mask_ = Mod1Mask;
  unsigned int super_mask_ = Mod4Mask;
  unsigned int caps_mask_ = LockMask;
  unsigned int num_mask_ = Mod2Mask;
  unsigned int scroll_mask_ = 0;
  std::vector<Grab> grabs_;
};

}  // namespace kivo::platform::x11
