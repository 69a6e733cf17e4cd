#pragma once
// The watchdog of the input hold. While a capture holds the keyboard and the
// pointer, the way out never depends on the overlay page: the backend reports
// Esc, the secondary press and what it sees of the pages and the curtain
// (platform/input_hold.hpp), also once the hold follows the overlay, and
// these rules end the flow on the native side. No state may remain in which
// the program holds the input and nothing of the capture is on the screen.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/input_hold.hpp"

namespace kivo::shell {

// A pages' process that has not answered for this long is taken for a
// crashed one. The overlay page's own start (its bundle run in the
// interpreter, the picture's decode, the first paint) kept it from
// answering for up to 1.2 s on a machine loaded far past its cores; the
// backend does not ask a process that is still at its own start.
inline constexpr std::chrono::milliseconds kPageAnswerBound{2000};

// Why the event ends the capture flow at once, in every state of the drag
// and of the hand-over; nothing when it does not. `native_drag`: this side
// carries a drag on the curtain with the button down. The page's silence
// waits for its end: the drag, its picture and its submission need no page,
// and the capture is not taken away from under the user's hand.
enum class FlowEnd { kUser, kPageGone, kPageSilent, kCurtainExpired };
std::optional<FlowEnd> flow_end_for(const platform::HoldEvent& event, bool native_drag);

// The line for the standard error stream when the watchdog, not the user,
// ended the flow; empty for the user's own way out.
std::string_view flow_end_notice(FlowEnd end);

}  // namespace kivo::shell
