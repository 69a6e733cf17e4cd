#include "platform/x11/x11_shortcuts.hpp"

#include <cctype>

#include "platform/gtk/timing.hpp"
#include "platform/x11/messages.hpp"
#include "platform/x11/x11.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace kivo::platform::x11 {
namespace {

constexpr unsigned int kModifierBits =
    ShiftMask | ControlMask | Mod1Mask | Mod2Mask | Mod3Mask | Mod4Mask | Mod5Mask | LockMask;

}  // namespace

unsigned long keysym_for_key(const std::string& key) {
  if (key.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(key[0]);
    // Letters are grabbed through their lower-case keysym, the one the key
    // produces without Shift.
    if (std::isalpha(c)) return XK_a + static_cast<unsigned long>(std::tolower(c) - 'a');
    if (std::isdigit(c)) return XK_0 + static_cast<unsigned long>(c - '0');
    return 0;
  }
  const KeySym sym = XStringToKeysym(key.c_str());
  return sym == NoSymbol ? 0 : sym;
}

X11Shortcuts::~X11Shortcuts() { release_all(); }

void X11Shortcuts::attach(Display* display) {
  display_ = display;
  Bool supported = False;
  // With detectable auto-repeat a held key sends repeated presses and one
  // release at the end, instead of release/press pairs.
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  read_modifier_map();
}

void X11Shortcuts::read_modifier_map() {
  XModifierKeymap* map = XGetModifierMapping(display_);
  if (!map) return;
  const auto mask_of = [&](KeySym sym) -> unsigned int {
    const KeyCode code = XKeysymToKeycode(display_, sym);
    if (code == 0) return 0;
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == code) return 1u << mod;
      }
    }
    return 0;
  };
  if (const unsigned int m = mask_of(XK_Num_Lock)) num_mask_ = m;
  scroll_mask_ = mask_of(XK_Scroll_Lock);
  if (const unsigned int m = mask_of(XK_Alt_L)) alt_mask_ = m;
  if (const unsigned int m = mask_of(XK_Super_L)) super_mask_ = m;
  XFreeModifiermap(map);
}

std::vector<unsigned int> X11Shortcuts::lock_combinations() const {
  std::vector<unsigned int> masks;
  for (const unsigned int m : {caps_mask_, num_mask_, scroll_mask_}) {
    if (m != 0 && (lock_masks_combined() & m)) masks.push_back(m);
  }
  std::vector<unsigned int> combos;
  for (unsigned int bits = 0; bits < (1u << masks.size()); ++bits) {
    unsigned int combo = 0;
    for (std::size_t i = 0; i < masks.size(); ++i) {
      if (bits & (1u << i)) combo |= masks[i];
    }
    combos.push_back(combo);
  }
  return combos;
}

Status X11Shortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  if (!display_) return fail(std::string(kCannotOpenDisplay));
  for (const Grab& grab : grabs_) {
    if (grab.shortcut == shortcut)
      return fail(fill(gtk::kShortcutAlreadyRegistered, {shortcut.text}));
  }
  const unsigned long sym = keysym_for_key(shortcut.key);
  const KeyCode keycode = sym ? XKeysymToKeycode(display_, sym) : 0;
  if (keycode == 0) return fail(fill(kShortcutNoKeycode, {shortcut.key}));
  unsigned int modifiers = 0;
  if (shortcut.ctrl) modifiers |= ControlMask;
  if (shortcut.shift) modifiers |= ShiftMask;
  if (shortcut.alt) modifiers |= alt_mask_;
  if (shortcut.super) modifiers |= super_mask_;

  const ::Window root = DefaultRootWindow(display_);
  const auto combos = lock_combinations();
  std::optional<XErrorInfo> error;
  {
    XErrorTrap trap(display_);
    for (const unsigned int combo : combos) {
      XGrabKey(display_, keycode, modifiers | combo, root, False, GrabModeAsync, GrabModeAsync);
    }
    error = trap.check();
    if (error) {
      // Give back whatever part of the combination did get grabbed.
      for (const unsigned int combo : combos)
        XUngrabKey(display_, keycode, modifiers | combo, root);
      (void)trap.check();
    }
  }
  if (error) {
    if (error->error_code == BadAccess) return fail(std::string(gtk::kShortcutTaken));
    return fail(fill(kShortcutXError, {describe_x_error(display_, *error)}));
  }
  grabs_.push_back(Grab{shortcut, std::move(handler), keycode, modifiers, false});
  return ok();
}

bool X11Shortcuts::handle_event(XEvent& event) {
  if (event.type != KeyPress && event.type != KeyRelease) return false;
  const XKeyEvent& key = event.xkey;
  if (key.window != DefaultRootWindow(display_)) return false;
  const unsigned int state = key.state & kModifierBits & ~lock_masks_combined();
  for (Grab& grab : grabs_) {
    if (static_cast<int>(key.keycode) != grab.keycode) continue;
    if (event.type == KeyPress) {
      // Only the modifiers matter for the press; the release may come with
      // a modifier already let go.
      if (state != grab.modifiers) continue;
      if (grab.down) return true;  // auto-repeat of a held key
      grab.down = true;
      gtk::trace_point("shortcut-pressed", "x-time=" + std::to_string(key.time));
      gtk::TimingSpan span("shortcut-handler");
      if (grab.handler) grab.handler(grab.shortcut, ShortcutState::kPressed);
      return true;
    }
    if (!grab.down) continue;
    if (XEventsQueued(display_, QueuedAlready) > 0) {
      // Without detectable auto-repeat a repeat is a release followed by a
      // press of the same key at the same time: swallow both halves.
      XEvent next;
      XPeekEvent(display_, &next);
      if (next.type == KeyPress && next.xkey.keycode == key.keycode && next.xkey.time == key.time) {
        return true;
      }
    }
    grab.down = false;
    if (grab.handler) grab.handler(grab.shortcut, ShortcutState::kReleased);
    return true;
  }
  return false;
}

void X11Shortcuts::released_in_window(unsigned int keycode) {
  for (Grab& grab : grabs_) {
    if (static_cast<unsigned int>(grab.keycode) != keycode || !grab.down) continue;
    grab.down = false;
    if (grab.handler) grab.handler(grab.shortcut, ShortcutState::kReleased);
    return;
  }
}

void X11Shortcuts::release_all() {
  if (!display_) return;
  const ::Window root = DefaultRootWindow(display_);
  for (const Grab& grab : grabs_) {
    for (const unsigned int combo : lock_combinations()) {
      XUngrabKey(display_, grab.keycode, grab.modifiers | combo, root);
    }
  }
  grabs_.clear();
  XFlush(display_);
}

}  // namespace kivo::platform::x11
