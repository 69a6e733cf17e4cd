#pragma once
// The drag on the curtain. From the moment a capture starts, the program
// holds the pointer and the keyboard (platform/input_hold.hpp), and until the
// overlay page is ready this side plays the page's part: a press starts a
// rectangle, moves follow it, and it is drawn on the frozen picture as the
// page draws it; a release submits it as the page would (same request, same
// 8-pixel rule), Esc and the secondary button cancel the capture.
//
// The hand-over: when its picture is ready the page takes the drag in
// progress (take_curtain_drag) and asks to be shown; once its window is on
// the screen the hold follows that window and the page gets the rest of the
// drag (the button is still down) through its own pointer events. Events
// that still reach this side before then are handled here: the release of
// the handed-over drag is submitted here, and a press made then is this
// side's drag, whose end the window's showing waits for.
//
// Everything here runs on the main thread; the functions that may be called
// elsewhere say so and pass themselves to it.

#include <cstdint>
#include <optional>

#include "platform/input_hold.hpp"
#include "platform/shell.hpp"
#include "shell/selection_request.hpp"

namespace kivo::shell {

struct AppState;

// A point in the overlay page's CSS pixels, from the top-left corner of the
// overlay monitor.
struct PagePoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const PagePoint&, const PagePoint&) = default;
};

// The drag as the page takes it over.
struct TakenDrag {
  PagePoint anchor;
  PagePoint current;
  friend bool operator==(const TakenDrag&, const TakenDrag&) = default;
};

// Counts the capture flows' holds: work that belongs to an older one is
// dropped.
using CurtainDragFlow = std::uint64_t;

// The drag's state in AppState (the curtain_drag field).
struct CurtainDragState {
  CurtainDragFlow flow = 0;
  bool active = false;          // a capture flow holds the input
  platform::Monitor monitor;    // the overlay's monitor
  bool monitor_known = true;    // else the first event's point chooses it
  bool capture_stored = false;  // the flow's session is in the capture slot
  // The page's own state, played here: the press point, the free corner,
  // a submission in flight.
  std::optional<PagePoint> start;
  PagePoint current;
  bool submitting = false;
  std::uint32_t buttons = 0;                // the buttons held down, a bit each (1 << button)
  std::optional<SelectionRequest> waiting;  // released before the session was stored
  // The hand-over.
  bool page_ready = false;       // the page has taken the drag
  bool page_has_points = false;  // and holds a rectangle this side may still end
  bool native_owns = true;       // this side carries the drag in progress
  platform::WindowPtr overlay;   // the page asked to be shown
  bool show_waits = false;       // its showing waits for this side's drag to end
};

// Takes the input for a capture over this monitor, before the screen is
// copied; without one, the monitor is the one under the first event the
// hold reports (the pointer's entering a curtain). Any thread (the hold is
// taken on the main thread); the flow's number, or nothing when the main
// loop has ended.
using MonitorChoice = std::optional<platform::Monitor>;
std::optional<CurtainDragFlow> begin_curtain_drag(platform::Shell& shell,
                                                  const MonitorChoice& monitor);

// Whether a selection released on the curtain waits for the flow's session:
// the toolbar follows at once then, and the overlay page is not needed. Any thread.
bool curtain_selection_waits(AppState& state, CurtainDragFlow flow);

// The flow's session has been stored: a release that waited for it is
// submitted now (a submission that fails then brings the overlay, made
// only now when the release came first). Any thread.
void curtain_drag_capture_stored(platform::Shell& shell, CurtainDragFlow flow);

// Ends the drag and lets go of the input: of whatever flow holds it, or only
// of the given flow when it still does. Any thread.
void end_curtain_drag(platform::Shell& shell);
void end_curtain_drag(platform::Shell& shell, CurtainDragFlow flow);
// The flow that holds the input now (0 when the state cannot be read). Any thread.
CurtainDragFlow current_curtain_drag_flow(AppState& state);

// The overlay page's take_curtain_drag: the drag in progress, or none (also
// for any other window). Main thread.
std::optional<TakenDrag> take_curtain_drag(platform::Shell& shell,
                                           const platform::WindowPtr& window);

// The page's show_current_window: the overlay shows and the hold follows
// it, unless this side carries a drag, whose end the showing waits for.
// Other windows just show. Main thread.
platform::Status show_page_window(platform::Shell& shell, const platform::WindowPtr& window);

// One event of the hold. Main thread.
void on_curtain_input(platform::Shell& shell, const platform::HoldEvent& event);

}  // namespace kivo::shell
