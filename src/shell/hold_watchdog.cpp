#include "shell/hold_watchdog.hpp"

#include "shell/messages.hpp"

namespace kivo::shell {
namespace {

constexpr std::uint32_t kSecondaryButton = 3;

}  // namespace

std::optional<FlowEnd> flow_end_for(const platform::HoldEvent& event, bool native_drag) {
  using platform::HoldEventKind;
  switch (event.kind) {
    case HoldEventKind::kEscape:
      return FlowEnd::kUser;
    case HoldEventKind::kPress:
      // The page's context menu comes with the press and cancels in every state.
      if (event.button == kSecondaryButton) return FlowEnd::kUser;
      return std::nullopt;
    case HoldEventKind::kPageGone:
      return FlowEnd::kPageGone;
    case HoldEventKind::kPageSilent:
      if (event.silent_for >= kPageAnswerBound && !native_drag) return FlowEnd::kPageSilent;
      return std::nullopt;
    case HoldEventKind::kCurtainExpired:
      // The frozen picture is gone: a hold without it would be a lock the
      // user cannot see.
      return FlowEnd::kCurtainExpired;
    case HoldEventKind::kMotion:
    case HoldEventKind::kRelease:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string_view flow_end_notice(FlowEnd end) {
  switch (end) {
    case FlowEnd::kUser:
      return {};
    case FlowEnd::kPageGone:
      return kCaptureEndedPageGone;
    case FlowEnd::kPageSilent:
      return kCaptureEndedPageSilent;
    case FlowEnd::kCurtainExpired:
      return kCaptureEndedOverlayLate;
  }
  return {};
}

}  // namespace kivo::shell
