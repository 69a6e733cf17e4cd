#include "shell/capture_flow.hpp"

#include <future>
#include <system_error>

#include "ai/request_registry.hpp"
#include "image/png_codec.hpp"
#include "shell/app_state.hpp"
#include "shell/curtain_drag.hpp"
#include "shell/messages.hpp"
#include "shell/windows.hpp"
#include "support/fill_message.hpp"
#include "support/private_files.hpp"
#include "support/saturating.hpp"
#include "support/uuid.hpp"

namespace kivo::shell {
namespace {

using platform::Status;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// The overlay page's dim layer (#090d0b at alpha 0x57): the curtain shows the
// frozen picture exactly as the page will, so the hand-over does not flicker.
constexpr platform::Tint kOverlayDim{0x09, 0x0d, 0x0b, 0x57};

// The overlay monitor: the shell's monitor at the point the capture facility
// is asked for too, so the frozen picture and the window over it are the
// same monitor even when the cursor sits on a fractional coordinate next to
// a monitor edge.
platform::Result<platform::Monitor> overlay_monitor(platform::Shell& shell, std::int32_t x,
                                                    std::int32_t y) {
  auto at_point = shell.monitor_from_point(x, y);
  if (!at_point) return failure(at_point.error());
  if (*at_point) return **at_point;
  auto primary = shell.primary_monitor();
  if (primary && *primary) return **primary;
  return failure(std::string(kNoDisplayFound));
}

// Ends a session that is no longer current: its writers joined, its files
// deleted.
void discard_session(std::optional<CaptureSession> session) {
  if (!session) return;
  (void)join_capture_encoder(*session);
  std::error_code ignored;
  std::filesystem::remove(session->capture_path, ignored);
  if (session->selection_path) std::filesystem::remove(*session->selection_path, ignored);
}

// Takes back a capture that cannot go on: its session while it is still the
// current one, and its file in any case.
void discard_capture(AppState& state, const std::filesystem::path& path) {
  if (auto slot = state.capture_slot.lock(); slot && **slot && (**slot)->capture_path == path) {
    discard_session(std::exchange(**slot, std::nullopt));
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Whether the flow that holds the input is still this one. A flow the user
// ended (Esc right after the key) or a newer capture replaced shows nothing
// more: its curtain, session and overlay would come back after the end.
// Without a hold (the main loop has ended) nothing can end it.
bool flow_is_current(AppState& state, const std::optional<CurtainDragFlow>& flow) {
  if (!flow) return true;
  auto drag = state.curtain_drag.lock();
  return drag && (*drag)->active && (*drag)->flow == *flow;
}

bool any_flow_holds(AppState& state) {
  auto drag = state.curtain_drag.lock();
  return drag && (*drag)->active;
}

// A capture whose session is stored and whose overlay is being built: how
// its file's write ends, known without the capture lock.
struct OpenedCapture {
  std::filesystem::path path;
  std::shared_future<CaptureEncoder::Result> written;
};

// The rest of a capture once the screen is grabbed: the capture file, the
// session, the hidden overlay. Nothing when the flow ended meanwhile: what
// it left is taken back then.
platform::Result<std::optional<OpenedCapture>> open_overlay(
    platform::Shell& shell, const platform::Monitor& monitor, platform::RgbaImage image,
    const std::optional<CurtainDragFlow>& flow) {
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4 || image.pixels.empty()) {
    // A grab whose buffer does not match its size cannot be encoded or cut.
    return failure(support::fill_message(kCannotCaptureScreen, "the captured image is incomplete"));
  }
  auto state = shell.state<AppState>();
  if (!state) return failure(std::string(kCaptureLockBroken));
  // A capture that a worker finishes while the program quits writes nothing:
  // the exit has closed the flow already and would not see this one.
  if (state->quitting.stop_requested()) {
    return failure(support::fill_message(kCannotCaptureScreen, "the program is quitting"));
  }

  auto cache_dir = shell.app_cache_dir();
  if (!cache_dir) return failure(cache_dir.error());
  // Pictures of the user's screen: folders and files for the user's eyes only.
  const std::filesystem::path folder = captures_folder(*cache_dir);
  if (auto made = support::make_private_folder(*cache_dir); !made) return failure(made.error());
  if (auto made = support::make_private_folder(folder); !made) return failure(made.error());
  const std::filesystem::path path = folder / capture_file_name(support::new_uuid_v4());

  // The file is written on its own thread: the session, and with it a
  // selection made on the curtain, is there at once, and the main loop stays
  // free to follow the pointer. The overlay page's picture waits for it, and
  // so does the end of the start, which fails when the write does.
  auto pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(image.pixels));
  auto outcome = std::make_shared<std::promise<CaptureEncoder::Result>>();
  std::shared_future<CaptureEncoder::Result> written = outcome->get_future().share();
  auto writer = CaptureEncoder::start([pixels, path, outcome, width = image.width,
                                       height = image.height]() -> CaptureEncoder::Result {
    auto result = image::write_png_file(path, platform::RgbaView{width, height, pixels->data()});
    outcome->set_value(result);
    return result;
  });
  if (!writer) return failure(writer.error());

  std::optional<CaptureSession> replaced;
  {
    auto slot = state->capture_slot.lock();
    if (!slot) {
      // As when the file was written first: it stays, the next start clears it.
      (void)writer->join();
      return failure(std::string(kCaptureLockBroken));
    }
    CaptureSession session;
    session.capture_path = path;
    session.capture_writer = std::move(*writer);
    session.width = image.width;
    session.height = image.height;
    session.pixels = std::move(pixels);
    // A session another capture stored meanwhile is ended like any other.
    replaced = std::exchange(**slot, std::move(session));
  }
  discard_session(std::move(replaced));
  // The quit may have come meanwhile: the flag is set before the exit closes
  // the flow, so either that close saw this session or this sees the flag.
  if (state->quitting.stop_requested()) {
    discard_capture(*state, path);
    return failure(support::fill_message(kCannotCaptureScreen, "the program is quitting"));
  }

  // The flow's end runs on the main thread too, so the check and the window
  // are one step to it: an end before them finds this session to take (or
  // is seen here), an end after them finds the window as well.
  std::optional<CaptureSession> taken_back;
  auto shown = shell.main_queue().call<bool>([&]() -> platform::Result<bool> {
    if (!flow_is_current(*state, flow)) {
      if (auto slot = state->capture_slot.lock();
          slot && **slot && (**slot)->capture_path == path) {
        taken_back = std::exchange(**slot, std::nullopt);
      }
      // The curtain this capture raised, unless a newer flow's stands there.
      if (!any_flow_holds(*state)) shell.screen_capture().lower_curtain();
      return false;
    }
    // A selection released on the curtain before the picture came is
    // submitted next, and the toolbar replaces the curtain: a page made now
    // would only hold the toolbar up.
    if (flow && curtain_selection_waits(*state, *flow)) return true;
    // Should the window fail, the session stays for the next close (the
    // exit's at the latest) to remove with its file.
    auto opened =
        show_overlay_window(shell, monitor.position.x, monitor.position.y, monitor.size.width,
                            monitor.size.height, monitor.scale_factor);
    if (!opened) return std::unexpected(opened.error());
    return true;
  });
  if (!shown) return failure(shown.error());
  if (!*shown) {
    // Its writer is waited for here, off the main thread.
    discard_session(std::move(taken_back));
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return std::optional<OpenedCapture>();
  }
  return std::optional<OpenedCapture>(OpenedCapture{path, std::move(written)});
}

// The capture file could not be written: the capture fails as a whole, its
// flow closed while its session is still the current one.
void fail_unwritten_capture(platform::Shell& shell, const std::filesystem::path& path) {
  (void)shell.main_queue().call<bool>([&]() -> platform::Result<bool> {
    auto state = shell.state<AppState>();
    bool current = false;
    if (state) {
      auto slot = state->capture_slot.lock();
      current = slot && **slot && (**slot)->capture_path == path;
    }
    if (current) close_capture_flow(shell);
    return true;
  });
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::string capture_file_name(const std::string& uuid) { return "capture-" + uuid + ".png"; }

std::string selection_file_name(const std::string& uuid) { return "selection-" + uuid + ".png"; }

std::filesystem::path captures_folder(const std::filesystem::path& cache_dir) {
  return cache_dir / std::string(kCapturesFolder);
}

void remove_old_captures(platform::Shell& shell) {
  auto cache_dir = shell.app_cache_dir();
  if (!cache_dir) return;
  const std::filesystem::path folder = captures_folder(*cache_dir);
  if (folder.filename() != kCapturesFolder) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

namespace {

// A capture between its start and the screen's copy: where it goes, and the
// flow that holds the input (none when the input could not be held).
struct PreparedCapture {
  platform::Monitor monitor;
  platform::CaptureMonitor screen;
  std::optional<CurtainDragFlow> flow;
  bool by_pointer = false;  // the monitor is the one the pointer enters first
};

platform::Result<PreparedCapture> prepare_capture(platform::Shell& shell) {
  close_capture_flow(shell);
  if (shell.screen_capture().monitor_chosen_by_pointer()) {
    // No desktop-wide cursor to ask: every monitor gets a curtain, which
    // catches the pointer as soon as the input is held.
    const auto flow = begin_curtain_drag(shell, std::nullopt);
    return PreparedCapture{{}, {}, flow, true};
  }

  auto cursor = shell.cursor_position();
  if (!cursor) return failure(cursor.error());
  const std::int32_t x = support::round_to_i32(cursor->x);
  const std::int32_t y = support::round_to_i32(cursor->y);
  auto monitor = overlay_monitor(shell, x, y);
  if (!monitor) return failure(monitor.error());

  auto screen = shell.screen_capture().monitor_at(x, y);
  if (!screen) return failure(support::fill_message(kCannotLocateCaptureDisplay, screen.error()));
  // The input is the capture's before the screen is copied: from the frozen
  // picture's first frame no press falls through it, and a drag begun on it
  // is followed until the overlay page takes it over.
  const auto flow = begin_curtain_drag(shell, *monitor);
  return PreparedCapture{*monitor, *screen, flow, false};
}

// The picture and its monitor: the one at the cursor, or the one the pointer
// entered first.
platform::Result<platform::ChosenCapture> take_picture(platform::Shell& shell,
                                                       const PreparedCapture& prepared,
                                                       platform::Monitor& monitor) {
  auto& capture = shell.screen_capture();
  if (!prepared.by_pointer) {
    auto image = capture.capture_under_curtain(prepared.screen, kOverlayDim);
    if (!image) return failure(image.error());
    monitor = prepared.monitor;
    return platform::ChosenCapture{prepared.screen, std::move(*image)};
  }
  auto chosen = capture.capture_chosen_by_pointer(kOverlayDim);
  if (!chosen) return chosen;
  auto found = overlay_monitor(shell, chosen->monitor.x, chosen->monitor.y);
  if (!found) {
    capture.lower_curtain();
    return failure(found.error());
  }
  monitor = *found;
  return chosen;
}

Status finish_capture(platform::Shell& shell, const PreparedCapture& prepared) {
  auto state = shell.state<AppState>();
  // Ended before the screen was read: nothing comes on the screen.
  if (state && !flow_is_current(*state, prepared.flow)) return {};
  auto& capture = shell.screen_capture();
  platform::Monitor monitor;
  auto picture = take_picture(shell, prepared, monitor);
  if (!picture) {
    // Ended meanwhile (Esc, the secondary button, a newer capture): that end is
    // the user's, not a failure to report, and the curtains up now are no
    // longer this capture's.
    const bool ended = state && !flow_is_current(*state, prepared.flow);
    if (prepared.flow) end_curtain_drag(shell, *prepared.flow);
    if (ended) return {};
    // The curtains raised for the pointer's choice go with the picture: the
    // desktop that refused it must be usable again.
    if (prepared.by_pointer) capture.lower_curtain();
    return failure(support::fill_message(kCannotCaptureScreen, picture.error()));
  }
  // The frozen picture is on the screen from here on, until the overlay takes
  // over or the flow closes; a capture that fails on the way takes it away.
  auto opened = open_overlay(shell, monitor, std::move(picture->image), prepared.flow);
  if (!opened) {
    if (prepared.flow) end_curtain_drag(shell, *prepared.flow);
    capture.lower_curtain();
    return failure(opened.error());
  }
  if (!*opened) return {};  // the flow ended meanwhile
  // The session is stored: a drag released on the curtain meanwhile is
  // submitted now.
  if (prepared.flow) curtain_drag_capture_stored(shell, *prepared.flow);
  // The start succeeds once the file is there, as when it was written first.
  CaptureEncoder::Result written;
  try {
    written = (*opened)->written.get();
  } catch (const std::future_error&) {
    // The writer ended by an exception before it had a result.
    written = std::unexpected(std::string(kCaptureEncoderEndedAbnormally));
  }
  if (!written) {
    fail_unwritten_capture(shell, (*opened)->path);
    return failure(written.error());
  }
  return {};
}

// A capture the desktop takes for us (the monitor is the one the pointer enters:
// a Wayland session) may be refused by it: one whose window had no focus is, on
// a desktop that asks the user first. Begun from the shortcut or the tray, no
// page hears of the failure, so it must not end in silence: the settings
// window comes back with the text, as after a failed start from its button.
// The text waits in the state until the page takes it: a window made anew has
// no page listening yet.
void report_failed_capture(platform::Shell& shell, const PreparedCapture& prepared,
                           const Status& finished) {
  if (finished || !prepared.by_pointer) return;
  (void)shell.main_queue().post([&shell, text = finished.error()] {
    auto state = shell.state<AppState>();
    if (!state) return;
    if (auto failure = state->capture_failure.lock()) **failure = text;
    (void)show_settings_window(shell);
    (void)shell.emit(std::string(kCaptureFailedEvent), nullptr);
  });
}

}  // namespace

Status start_capture_flow(platform::Shell& shell) {
  auto prepared = prepare_capture(shell);
  if (!prepared) return failure(prepared.error());
  return finish_capture(shell, *prepared);
}

void begin_capture_flow(platform::Shell& shell) {
  auto state = shell.state<AppState>();
  auto prepared = prepare_capture(shell);
  if (!prepared) return;
  // Held, the input has been taken with a round trip on the windows' own
  // connection, so the windows the close hid are gone from the server before
  // a worker reads it. Without the hold the capture stays here, where the
  // read waits for them itself.
  if (state && prepared->flow && shell.main_queue().is_main_thread()) {
    platform::Shell* app = &shell;
    const bool started = state->flow_tasks->start([app, ready = *prepared] {
      try {
        report_failed_capture(*app, ready, finish_capture(*app, ready));
      } catch (...) {
        // Out of memory for the picture, say: the frozen screen and the hold
        // must not outlive the capture.
        try {
          end_curtain_drag(*app, *ready.flow);
          app->screen_capture().lower_curtain();
        } catch (...) {
        }
      }
    });
    if (started) return;
  }
  if (prepared->by_pointer && shell.main_queue().is_main_thread()) {
    // Its wait for the pointer needs the main loop running: without a
    // worker it cannot be taken.
    if (prepared->flow) end_curtain_drag(shell, *prepared->flow);
    shell.screen_capture().lower_curtain();
    return;
  }
  report_failed_capture(shell, *prepared, finish_capture(shell, *prepared));
}

std::optional<std::string> take_capture_failure(platform::Shell& shell) {
  auto state = shell.state<AppState>();
  if (!state) return std::nullopt;
  auto failure = state->capture_failure.lock();
  if (!failure) return std::nullopt;
  return std::exchange(**failure, std::nullopt);
}

void close_capture_flow(platform::Shell& shell) {
  end_curtain_drag(shell);
  destroy_overlay_window(shell);
  destroy_window_by_label(shell, kActionLabel);
  hide_window_by_label(shell, kToolbarLabel);

  auto state = shell.state<AppState>();
  if (!state) return;
  ai::reset_ai_session(*state);

  auto slot = state->capture_slot.lock();
  if (!slot) return;
  discard_session(std::exchange(**slot, std::nullopt));
}

}  // namespace kivo::shell
