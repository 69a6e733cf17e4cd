#!/usr/bin/env python3
"""End-to-end test of a drag made on the frozen picture, before the overlay shows.

The real program under Xvfb (1920 x 1080, a known pattern on the screen). The
shortcut puts the frozen picture (the curtain) on the screen at once; the
overlay page needs its web process to show. The test holds that process
(SIGSTOP) while it acts, so that "before the overlay shows" is a fact of the
test, not a race it hopes to win on a busy machine. The hold's watchdog ends
a capture whose pages stay silent for 2 s (hold_watchdog_e2e.py), but not
while this side carries a drag with the button down: each drag starts as soon
as the curtain is up.

- a drag begun and released on the curtain gives the exact selection file
  (the screen region from the press to the release) and the toolbar, with
  the overlay never shown;
- a drag begun on the curtain and still held once the page is ready stays
  the curtain's to its release (the overlay does not show, and the curtain
  stays past the 10 s after which an overlay that never showed takes it
  away), and gives the exact selection file too;
- a drag begun once the overlay's window is shown but while it is still
  concealed (its page's first frame held back: the web process is stopped
  as the window is asked for) is the curtain's: the box is drawn on the
  curtain, seen through the window, and the selection file is exact, the
  window never revealed;
- Esc on the curtain leaves no window and no capture file.

Usage: curtain_drag_e2e.py --program PATH --grab PATH --paint PATH --artifacts DIR
"""

import os
import re
import signal
import sys
import time

import desktop_session
from desktop_session import check, close_to, dimmed, pattern, pattern_bytes, png_picture, poll

SETTINGS_TITLE = "Kivo Rulo 设置"
OVERLAY_TITLE = "Kivo Rulo Capture"
TOOLBAR_TITLE = "Kivo Rulo"
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs
ACCENT = (0x20, 0xA5, 0x6B)  # the selection's frame
PROBE = (1500, 900)  # a screen point no drag below covers
CURTAIN_TIMEOUT_SECS = 10  # an overlay not shown by then lowers the curtain
# The drags keep off the middle of the screen, where the settings window stands.


def log(*parts):
    print("e2e:", *parts, flush=True)


class Session(desktop_session.DesktopSession):
    def __init__(self, args):
        super().__init__(args, log, (".png", ".stderr.txt"), b"kivo-e2e")
        self.env["KIVO_CLOUD_BASE_URL"] = "http://127.0.0.1:9/v1"
        self.captures = os.path.join(self.env["XDG_CACHE_HOME"], "com.kivo.rulo", "captures")
        # Its timing lines say when a page fetched the capture's picture.
        self.env["KIVO_TRACE_TIMING"] = "1"
        self.held = []
        self.loads_seen = 0

    def paint_root(self):
        check(self.run(self.args.paint).returncode == 0, "could not paint the pattern")

    def capture_files(self, prefix=""):
        if not os.path.isdir(self.captures):
            return []
        return sorted(name for name in os.listdir(self.captures) if name.startswith(prefix))

    def web_processes(self):
        """The engine's web processes of the program (its own session)."""
        found = []
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry) as f:
                    head, tail = f.read().rsplit(")", 1)
                if int(tail.split()[3]) == self.program.pid and "WebKitWebProces" in head:
                    found.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
        return found

    def hold_pages(self):
        """Stops the web processes: no page can get ready until resume_pages."""
        self.held = self.web_processes()
        check(self.held, "the program has no web process to hold")
        for pid in self.held:
            os.kill(pid, signal.SIGSTOP)

    def resume_pages(self):
        for pid in self.held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.held = []

    def page_asked_to_show(self):
        """The overlay page has loaded since the last capture began, and the web processes have
        come to rest since: the page has asked for its window (it does so once it is mounted)."""
        if self.trace_count(b"page-loaded", b"overlay") <= self.loads_seen:
            return False
        def ticks():
            total = 0
            for pid in self.web_processes():
                try:
                    with open("/proc/%d/stat" % pid) as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                    total += int(fields[11]) + int(fields[12])
                except (OSError, IndexError, ValueError):
                    continue
            return total
        before = ticks()
        time.sleep(0.25)
        return ticks() == before

    def trace_count(self, mark, note):
        """How many of the program's timing lines of that mark and note it has written."""
        with open(self.program_output(self.program_runs), "rb") as f:
            return len(re.findall(rb"^kivo-timing %s at=[\d.]+ %s$" % (mark, note), f.read(),
                                  re.M))

    def note_page_loads(self):
        self.loads_seen = self.trace_count(b"page-loaded", b"overlay")

    def stop(self):
        self.resume_pages()
        super().stop()


def curtain_is_up(s):
    """The frozen picture, dimmed, covers the screen."""
    want = dimmed(pattern(*PROBE))
    poll("the curtain (the dimmed picture) over the screen",
         lambda: s.alive() or close_to(s.pixel(PROBE), want, 3), 20, 0.02)


def begin_capture(s, at):
    s.xdotool("mousemove", str(at[0]), str(at[1]))
    s.key("ctrl+shift+1")
    curtain_is_up(s)


def drag_steps(s, start, end, steps):
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        s.xdotool("mousemove", str(x), str(y))
        time.sleep(0.015)


def expect_selection(s, box, what):
    """The selection file holds exactly that screen region; the toolbar shows."""
    def written():
        s.alive()
        names = s.capture_files("selection-")
        if not names:
            return None
        with open(os.path.join(s.captures, names[0]), "rb") as f:
            data = f.read()
        # Written on its own thread: complete once it ends with the PNG trailer.
        return data if data.endswith(b"IEND\xaeB`\x82") else None
    data = poll("the selection file of %s" % what, written, 20, 0.05)
    with open(os.path.join(s.artifacts, "selection-%s.png" % what.replace(" ", "-")), "wb") as f:
        f.write(data)
    image = png_picture(data, "the selection of " + what)
    check(image.box[2:] == box[2:], "%s: the selection is %dx%d, expected %dx%d"
          % ((what,) + image.box[2:] + box[2:]))
    check(image.raw == pattern_bytes(box), "%s: the selection is not the screen region %s"
          % (what, box))
    s.wait_window(TOOLBAR_TITLE)
    log(what + ": the selection file is exactly the %dx%d region at (%d, %d)"
        % (box[2], box[3], box[0], box[1]))


def stage_release_on_curtain(s):
    s.hold_pages()
    start, end = (300, 200), (700, 450)
    begin_capture(s, start)
    s.xdotool("mousedown", "1")
    drag_steps(s, start, end, 10)
    # The curtain draws the selection as the page would: undimmed inside, the
    # accent frame on its edge, dimmed outside.
    inside, edge, outside = (500, 300), (500, 201), (500, 480)

    def drawn():
        s.alive()
        return (s.pixel(inside) == pattern(*inside) and close_to(s.pixel(edge), ACCENT, 2)
                and close_to(s.pixel(outside), dimmed(pattern(*outside)), 3))
    poll(lambda _: "the selection drawn on the curtain: inside %s, edge %s, outside %s"
         % (s.pixel(inside), s.pixel(edge), s.pixel(outside)), drawn, 20, 0.05)
    s.screenshot("dragging-on-the-curtain")
    s.xdotool("mouseup", "1")
    expect_selection(s, (300, 200, 400, 250), "a drag released on the curtain")
    check(not s.windows(OVERLAY_TITLE), "the overlay showed although its page could not")
    s.resume_pages()
    s.screenshot("toolbar-after-curtain-drag")


def stage_drag_across_the_hand_over(s):
    s.hold_pages()
    s.note_page_loads()
    start, middle, end = (1300, 150), (1400, 230), (1650, 370)
    begin_capture(s, start)
    # The new capture closed the last flow: its files are gone.
    check(s.capture_files("selection-") == [], "the last flow's selection is still there: %s"
          % s.capture_files())
    s.xdotool("mousedown", "1")
    drag_steps(s, start, middle, 5)
    s.resume_pages()
    # The page is ready, but the drag is the curtain's to its release: the
    # overlay stays away and the curtain goes on drawing the box as it grows.
    poll("the overlay page to ask for its window",
         lambda: s.alive() or s.page_asked_to_show(), 20, 0.05)
    drag_steps(s, middle, end, 5)
    grown = (end[0] - 20, end[1] - 20)
    poll("the box drawn on the curtain to follow the drag (undimmed at %s)" % (grown,),
         lambda: s.alive() or close_to(s.pixel(grown), pattern(*grown), 3), 20, 0.05)
    check(not s.windows(OVERLAY_TITLE), "the overlay showed while the drag was held")
    s.screenshot("drag-held-while-the-page-is-ready")
    # An overlay that has not shown 10 s after the capture takes the curtain
    # away, but not while the drag it waits for is still held.
    held_since = time.monotonic()
    while time.monotonic() - held_since < CURTAIN_TIMEOUT_SECS + 1:
        s.alive()
        check(close_to(s.pixel(PROBE), dimmed(pattern(*PROBE)), 3),
              "the curtain went while the drag was still held")
        time.sleep(0.2)
    s.xdotool("mouseup", "1")
    expect_selection(s, (1300, 150, 350, 220), "a drag across the hand-over")
    check(not s.windows(OVERLAY_TITLE), "the overlay showed after the drag's release")


def stage_drag_on_the_concealed_overlay(s):
    def count(mark):
        return s.trace_count(mark, b"overlay")
    shown, mapped, revealed = b"window-show", b"window-mapped", b"window-revealed"
    start, end = (200, 600), (560, 840)
    for attempt in range(1, 6):
        before = (count(shown), count(mapped), count(revealed))
        begin_capture(s, start)
        poll("the overlay's window to be asked for",
             lambda: s.alive() or count(shown) > before[0], 20, 0.002)
        s.hold_pages()
        if count(revealed) == before[2]:
            break
        # The page's first frame came before its process could be held.
        log("attempt %d: the overlay was revealed before its page was held" % attempt)
        s.resume_pages()
        s.key("Escape")
        s.wait_window(OVERLAY_TITLE, present=False)
    else:
        check(False, "the overlay's page could not be held before its first frame")
    # The window is mapped without its page, concealed: the curtain shows.
    poll("the overlay's window to be mapped",
         lambda: s.alive() or count(mapped) > before[1], 20, 0.02)
    s.xdotool("mousedown", "1")
    drag_steps(s, start, end, 10)
    inside, edge, outside = (400, 700), (400, 601), (400, 870)

    def drawn():
        s.alive()
        return (s.pixel(inside) == pattern(*inside) and close_to(s.pixel(edge), ACCENT, 2)
                and close_to(s.pixel(outside), dimmed(pattern(*outside)), 3))
    poll(lambda _: "the selection drawn on the curtain under the concealed overlay: inside %s, "
         "edge %s, outside %s" % (s.pixel(inside), s.pixel(edge), s.pixel(outside)),
         drawn, 20, 0.05)
    s.screenshot("dragging-under-the-concealed-overlay")
    s.xdotool("mouseup", "1")
    expect_selection(s, (200, 600, 360, 240), "a drag on the concealed overlay")
    check(count(revealed) == before[2], "the overlay was revealed during the drag")
    s.resume_pages()


def stage_escape_on_curtain(s):
    s.hold_pages()
    begin_capture(s, (500, 500))
    poll("the capture file under the curtain", lambda: s.alive() or s.capture_files(), 20, 0.05)
    s.key("Escape")
    poll(lambda _: "the capture files to go after Esc: %s" % s.capture_files(),
         lambda: s.alive() or s.capture_files() == [], 20, 0.05)
    poll("the curtain to go after Esc",
         lambda: s.alive() or s.pixel(PROBE) == pattern(*PROBE), 20, 0.05)
    check(not s.windows(OVERLAY_TITLE) and not s.windows(TOOLBAR_TITLE),
          "a capture window is left after Esc")
    s.resume_pages()
    s.screenshot("after-escape-on-curtain")
    log("Esc on the curtain: no window, no file")


def stages(s):
    s.start_program()
    s.wait_window(SETTINGS_TITLE)
    stage_release_on_curtain(s)
    stage_drag_across_the_hand_over(s)
    stage_drag_on_the_concealed_overlay(s)
    stage_escape_on_curtain(s)
    s.stop_program()
    check(s.capture_files() == [], "capture files left at exit")


def inner(args):
    return desktop_session.run_inner(Session(args), stages, TEST_DEADLINE_SECS)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-e2e-", inner, stop_inner_alone=True,
                                  tools=("paint",)))
