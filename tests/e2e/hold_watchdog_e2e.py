#!/usr/bin/env python3
"""End-to-end test of the way out of a capture whose pages cannot answer.

The real program under Xvfb (1920 x 1080, a known pattern on the screen).
While a capture holds the pointer and the keyboard, the desktop is the
user's again whatever the program's web process does, by the way out meant
for each case (the notice the program prints tells which one took it):

- stopped (SIGSTOP) once the overlay shows: Esc ends the capture on the
  native side; without a key, the watchdog ends it;
- stopped before the key: the curtain and the grabs go, no overlay shows;
- killed (SIGKILL) while the overlay shows, idle and in the middle of a drag;
  the pages then load again in a new process, so that the next capture, its
  toolbar and the settings window work without a restart.

"Free" is what another program finds: XGrabPointer and XGrabKeyboard succeed
(kivo-e2e-input-probe), and the screen shows the pattern again, neither the
curtain nor the overlay. How soon is logged; the wait allows far more than
the watchdog's bounds, so a loaded machine does not fail the test, and the
notices, not the time, tell whether the right way out was taken.

Usage: hold_watchdog_e2e.py --program PATH --grab PATH --paint PATH --probe PATH
       --artifacts DIR
"""

import os
import signal
import sys
import time

import curtain_drag_e2e
import desktop_session
from curtain_drag_e2e import OVERLAY_TITLE, PROBE, SETTINGS_TITLE, TOOLBAR_TITLE, log
from desktop_session import check, pattern, poll

TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs
# The longest wait for the desktop to come free: well past the watchdog's own bounds (2 s of
# silence), but below the overlay's 10 s limit, which is not the way out these cases test.
FREE_WITHIN_SECS = 9
SILENT_NOTICE = "capture ended: the pages' web process does not answer"
GONE_NOTICE = "capture ended: the pages' web process has gone"


class Session(curtain_drag_e2e.Session):
    def input_state(self):
        out = self.run(self.args.probe).stdout.decode().split()
        return dict(part.split("=", 1) for part in out)

    def notices(self):
        with open(self.program_output(self.program_runs), errors="replace") as f:
            return f.read()

    def signal_pages(self, number):
        pids = self.web_processes()
        check(pids, "the program has no web process")
        for pid in pids:
            os.kill(pid, number)
        if number == signal.SIGSTOP:
            self.held = pids
        return pids


def desktop_free(s, since, what):
    """Within FREE_WITHIN_SECS of `since`: the grabs are free for another client and the
    screen shows the pattern at PROBE (neither the curtain nor the overlay)."""
    def free():
        s.alive()
        state = s.input_state()
        return (state.get("pointer") == "free" and state.get("keyboard") == "free"
                and s.pixel(PROBE) == pattern(*PROBE) and not s.windows(OVERLAY_TITLE))
    left = max(0.0, FREE_WITHIN_SECS - (time.monotonic() - since))
    poll(lambda _: "the desktop to be free after %s (input %s, pixel %s)"
         % (what, s.input_state(), s.pixel(PROBE)), free, left, 0.05)
    log("%s: the desktop is free after %.2f s" % (what, time.monotonic() - since))


def held(s):
    state = s.input_state()
    return state.get("pointer") == "held"


def overlay_shown(s, at):
    """The key over `at`, and the overlay on the screen, holding the pointer."""
    s.xdotool("mousemove", str(at[0]), str(at[1]))
    s.key("ctrl+shift+1")
    window = s.wait_window(OVERLAY_TITLE)
    poll("the capture to hold the pointer", lambda: s.alive() or held(s), 20, 0.05)
    return window


def stage_escape_with_a_stopped_page(s):
    overlay_shown(s, (400, 400))
    s.signal_pages(signal.SIGSTOP)
    s.key("Escape")
    desktop_free(s, time.monotonic(), "Esc with the web process stopped")
    check(SILENT_NOTICE not in s.notices(), "the watchdog, not Esc, ended the capture")
    s.resume_pages()
    check(s.capture_files() == [], "capture files left: %s" % s.capture_files())


def stage_stopped_page_without_a_key(s):
    overlay_shown(s, (400, 400))
    silent = s.notices().count(SILENT_NOTICE)
    s.signal_pages(signal.SIGSTOP)
    desktop_free(s, time.monotonic(), "the web process stopped under the overlay")
    check(s.notices().count(SILENT_NOTICE) > silent,
          "the capture ended without the watchdog's notice")
    s.resume_pages()
    poll("the capture files to go", lambda: s.alive() or s.capture_files() == [], 10, 0.05)


def stage_stopped_before_the_key(s):
    silent = s.notices().count(SILENT_NOTICE)
    s.signal_pages(signal.SIGSTOP)
    s.xdotool("mousemove", "400", "400")
    s.key("ctrl+shift+1")
    pressed = time.monotonic()
    # The capture began: the curtain or the hold is there (each only for a while).
    poll("the capture to begin", lambda: s.alive() or held(s)
         or s.pixel(PROBE) != pattern(*PROBE), 20, 0.02)
    desktop_free(s, pressed, "the web process stopped before the key")
    check(s.notices().count(SILENT_NOTICE) > silent,
          "the capture ended without the watchdog's notice")
    s.resume_pages()
    check(not s.windows(OVERLAY_TITLE), "the overlay of the ended capture showed")
    poll("the capture files to go", lambda: s.alive() or s.capture_files() == [], 10, 0.05)


def stage_killed_mid_drag(s):
    start, end = (300, 200), (700, 450)
    overlay_shown(s, start)
    s.xdotool("mousedown", "1")
    curtain_drag_e2e.drag_steps(s, start, (500, 300), 5)
    gone = s.notices().count(GONE_NOTICE)
    killed = s.signal_pages(signal.SIGKILL)
    desktop_free(s, time.monotonic(), "the web process killed in the middle of a drag")
    curtain_drag_e2e.drag_steps(s, (500, 300), end, 3)
    s.xdotool("mouseup", "1")
    check(s.notices().count(GONE_NOTICE) > gone, "the capture ended without the watchdog's notice")
    return killed


def stage_killed_idle(s, before):
    overlay_shown(s, (400, 400))
    gone = s.notices().count(GONE_NOTICE)
    killed = s.signal_pages(signal.SIGKILL)
    check(not set(killed) & set(before), "the killed process of the last stage came back")
    desktop_free(s, time.monotonic(), "the web process killed under the idle overlay")
    check(s.notices().count(GONE_NOTICE) > gone, "the capture ended without the watchdog's notice")


def shows_its_page(s, title, what):
    """The window of that title shows a page, not a blank area."""
    _, geometry = s.wait_window(title)
    picture = s.settled(geometry, "%s to show its page" % what,
                        lambda p: p.colours() >= 8, timeout=30)
    return picture


def stage_after_the_crash(s):
    """A new web process runs the pages: the settings window shows its page again, and a
    capture gives its overlay, the selection and a toolbar with its buttons."""
    poll("a web process for the pages again", lambda: s.alive() or s.web_processes(), 30, 0.1)
    shows_its_page(s, SETTINGS_TITLE, "the settings window")
    s.screenshot("settings-after-the-crash")
    start, end = (1300, 150), (1650, 370)
    overlay_shown(s, start)
    s.xdotool("mousedown", "1")
    curtain_drag_e2e.drag_steps(s, start, end, 8)
    s.xdotool("mouseup", "1")
    curtain_drag_e2e.expect_selection(s, (1300, 150, 350, 220), "a capture after the crash")
    shows_its_page(s, TOOLBAR_TITLE, "the toolbar")
    s.screenshot("toolbar-after-the-crash")
    # Related, the views share one process again.
    check(len(s.web_processes()) == 1, "the pages run in %s" % s.web_processes())


def stages(s):
    s.start_program()
    s.wait_window(SETTINGS_TITLE)
    shows_its_page(s, SETTINGS_TITLE, "the settings window")
    stage_escape_with_a_stopped_page(s)
    stage_stopped_page_without_a_key(s)
    stage_stopped_before_the_key(s)
    killed = stage_killed_mid_drag(s)
    stage_after_the_crash(s)
    # The next key closes the toolbar's flow and opens a new one.
    stage_killed_idle(s, killed)
    stage_after_the_crash(s)
    s.stop_program()
    check(s.capture_files() == [], "capture files left at exit")


def inner(args):
    return desktop_session.run_inner(Session(args), stages, TEST_DEADLINE_SECS)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-e2e-", inner, stop_inner_alone=True,
                                  tools=("paint", "probe")))
