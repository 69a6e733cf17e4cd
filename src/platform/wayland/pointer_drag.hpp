#pragma once
// A press on a window the pointer may move it by (the toolbar's and the
// action panel's drag regions), as the window sees it. The page asks for the
// move only once the press has reached it, and on a busy machine the
// pointer may have moved on by then, or been let go: the press is kept with
// the pointer's last point, and a release no move has claimed yet, so a late
// ask still moves the window by the drag, from its press to where the
// pointer is (or was let go).
//
// Main thread only.

namespace kivo::platform::wayland {

struct PointerDrag {
  bool pressed = false;
  bool moving = false;              // a claimed move follows the pointer
  bool released_unclaimed = false;  // the last press ended before any move asked
  double press_x = 0;               // where the press was, in the window
  double press_y = 0;
  double pointer_x = 0;  // the pointer's last point while pressed, or the release's
  double pointer_y = 0;

  void press(double x, double y) {
    pressed = true;
    released_unclaimed = false;
    press_x = pointer_x = x;
    press_y = pointer_y = y;
  }
  // Whether a claimed move followed the pointer up to this release (it ends
  // with it); a release without a press is nothing.
  bool release(double x, double y) {
    if (!pressed) return false;
    pressed = false;
    pointer_x = x;
    pointer_y = y;
    const bool was_moving = moving;
    released_unclaimed = !moving;
    moving = false;
    return was_moving;
  }
  // Whether a claimed move follows this point.
  bool motion(double x, double y) {
    if (!pressed) return false;
    pointer_x = x;
    pointer_y = y;
    return moving;
  }
  // Whether a move may start: a button held since the last press, or a
  // release that no move claimed.
  bool claimable() const { return pressed || released_unclaimed; }
  // The move starts: it follows the pointer on while the button is held; a
  // released one goes once to the release's point and ends there.
  void claim() {
    released_unclaimed = false;
    moving = pressed;
  }
};

}  // namespace kivo::platform::wayland
