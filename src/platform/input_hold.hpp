#pragma once
// The input hold: from the moment a capture starts until its overlay window
// stands on the screen, the program owns the pointer and the keyboard, so no
// press falls through the frozen picture to the windows below it. While held,
// every pointer press, move and release and the Esc key go to the handler;
// once the hold follows a window, that window gets the pointer and the keys
// instead (also when the pointer leaves it), all but the two ways out.
//
// The hold's watch: whatever window the hold follows and whatever its page
// does, the handler still gets Esc and the secondary button's press, and the
// backend's facts about the pages and the curtain (kPageGone, kPageSilent,
// kCurtainExpired). What they mean for the capture is the program's to
// decide (shell/hold_watchdog.hpp).

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/types.hpp"
#include "platform/window.hpp"

namespace kivo::platform {

enum class HoldEventKind {
  kPress,
  kMotion,
  kRelease,
  kEscape,
  // The process that runs the pages has ended (a crash, a kill).
  kPageGone,
  // The pages' process has not answered the backend for `silent_for`;
  // reported again while the silence lasts.
  kPageSilent,
  // The window that replaces the curtain has not shown in time, and the
  // backend has taken the curtain away (WindowSpec::replaces_curtain).
  kCurtainExpired,
};

struct HoldEvent {
  HoldEventKind kind = HoldEventKind::kMotion;
  // Press and release: 1 primary, 2 middle, 3 secondary, 4 to 7 the wheel.
  std::uint32_t button = 0;
  // The pointer in physical pixels of the virtual desktop.
  double x = 0;
  double y = 0;
  // kPageSilent: how long the pages' process has not answered.
  std::chrono::milliseconds silent_for{0};
};

using HoldHandler = std::function<void(const HoldEvent& event)>;

class InputHold {
 public:
  virtual ~InputHold() = default;

  // Main thread. Takes the pointer and the keyboard; from here on the handler
  // (called on the main thread) gets every event, whatever window is under
  // the pointer. Called while held, it takes the events back from a window
  // the hold follows, or one it was to follow. A hold the desktop refuses
  // (another program holds the input) fails with the backend's text.
  virtual Status hold(HoldHandler handler) = 0;

  // Main thread. Hands the events to the window as soon as it is on the
  // screen (at once when it is already): the handler gets only Esc, the
  // secondary press and the watch's facts from then on, the window gets the
  // rest of the pointer and the keys until release(). Nothing happens when
  // nothing is held.
  virtual void follow(const WindowPtr& window) = 0;

  // Main thread. Lets go of the input; nothing happens when nothing is held.
  virtual void release() = 0;
};

}  // namespace kivo::platform
