#!/usr/bin/env python3
"""End-to-end test of the Wayland session harness itself (wayland_session.py).

A small GTK 3 client (kivo-e2e-wl-probe, GDK_BACKEND=wayland) fills the second output,
the one at scale 2, and reports what reaches it. The test proves each service the
program's own tests rely on:

- the outputs' logical layout, and the client's surface at the output's scale;
- the virtual pointer's moves, presses and releases at the right surface coordinates;
- wtype's keys, and a key binding made through sway's IPC running its command;
- grim's pictures of one output and of a region;
- a PNG the client puts on the clipboard, read back with wl-paste;
- a Screenshot portal call (interactive=false) answered with a file of the whole desktop.

Usage: harness_e2e.py --pointer PATH --probe PATH --artifacts DIR
"""

import argparse
import os
import subprocess
import sys
import threading

import wayland_session
from wayland_session import PORTAL_SCREENSHOT_FILE, check, png_size, poll

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop_session import close_to, png_picture  # noqa: E402

TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs
PROBE_FILL = (0x20, 0xA0, 0x60)  # what the probe paints


def log(*parts):
    print("e2e-wayland:", *parts, flush=True)


class Probe:
    """The probe client and the lines it has said."""

    def __init__(self, session, path, args, log_name="probe", refused=None, timeout=20, env=None):
        """`args` follow the probe's path; a line starting with `refused` (a probe's own word
        for a failure) fails the step that waits; `timeout` is a step's default wait; `env`
        goes on top of the session's environment."""
        self.lines = []
        self.read = 0  # lines before this one are dealt with
        self.cv = threading.Condition()
        self.refused = refused
        self.timeout = timeout
        self.process = session.spawn([path] + list(args), log_name=log_name,
                                     env=session.program_env(GDK_BACKEND="wayland",
                                                             **(env or {})),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stdout:
            with self.cv:
                self.lines.append(raw.decode(errors="replace").strip())
                self.cv.notify_all()

    def quit(self):
        self.tell("quit")
        check(self.process.wait(timeout=20) == 0, "the probe did not end cleanly")

    def tell(self, request):
        self.process.stdin.write((request + "\n").encode())
        self.process.stdin.flush()

    def expect(self, what, wanted, timeout=None):
        """The first line for which `wanted(line)` is true, among those said after the line
        the last expect() found: what a step caused may come before the step returns."""
        start = self.read

        def said():
            check(self.process.poll() is None, "the probe ended (code %s)"
                  % self.process.returncode)
            with self.cv:
                for at in range(start, len(self.lines)):
                    check(not (self.refused and self.lines[at].startswith(self.refused)),
                          self.lines[at])
                    if wanted(self.lines[at]):
                        self.read = at + 1
                        return self.lines[at]
            return None
        return poll(lambda _: "the probe to report %s (it said %s)"
                    % (what, self.lines[start:][-5:]), said,
                    self.timeout if timeout is None else timeout, 0.02)


def stage_layout(s, probe):
    outputs = s.outputs()
    check([(o.name, o.x, o.y, o.width, o.height, o.scale, o.pixel_width, o.pixel_height)
           for o in outputs] == [("HEADLESS-1", 0, 0, 1920, 1080, 1, 1920, 1080),
                                 ("HEADLESS-2", 1920, 0, 1280, 720, 2, 2560, 1440)],
          "unexpected outputs: %s" % (outputs,))
    check(s.layout() == (0, 0, 3200, 1080), "unexpected layout %s" % (s.layout(),))
    ready = probe.expect("that it is up", lambda line: line.startswith("ready "), 30)
    check(ready == "ready 2 1280 720", "the probe came up as %r, not at scale 2 on 1280x720"
          % ready)

    window = probe_window(s)
    check(window[1:3] == ((1920, 0, 1280, 720), "HEADLESS-2") and window[4],
          "the probe's window is %s, not full-screen on HEADLESS-2" % (window,))
    log("layout and probe window as planned")


def probe_window(s):
    """The probe's window as sway's tree has it."""
    def shown():
        return [w for w in s.windows() if w[0] == "kivo-e2e-wl-probe"]
    return poll("the probe's window in sway's tree", shown, 10)[0]


def stage_pointer(s, probe, second):
    # Odd points, so that a point doubled or halved on the way shows.
    for at in ((201, 149), (333, 222), (1279, 719)):
        s.pointer_move(second.x + at[0], second.y + at[1])
        where = "%.1f %.1f" % at
        probe.expect("the pointer at %s" % where,
                     lambda line, w=where: line in ("motion " + w, "enter " + w))
    s.pointer_move(second.x + 517, second.y + 301)
    probe.expect("the pointer at 517, 301", lambda line: line.endswith(" 517.0 301.0"))
    for button, number in (("left", 1), ("right", 3)):
        s.pointer_press(button)
        probe.expect("a %s press at 517, 301" % button,
                     lambda line, n=number: line == "press %d 517.0 301.0" % n)
        s.pointer_release(button)
        probe.expect("a %s release at 517, 301" % button,
                     lambda line, n=number: line == "release %d 517.0 301.0" % n)
    # A drag: the button held across moves.
    s.pointer_press()
    s.pointer_move(second.x + 700, second.y + 400)
    probe.expect("the drag's motion", lambda line: line == "motion 700.0 400.0")
    s.pointer_release()
    probe.expect("the drag's release", lambda line: line == "release 1 700.0 400.0")
    # sway's focus follows the pointer: the window under it now has the keyboard.
    check(probe_window(s)[3], "the probe's window did not get the focus from the pointer")
    log("pointer moves, presses and releases at the surface points")


def stage_keys(s, probe):
    for combo, name in (("a", "key a"), ("Escape", "key Escape"), ("shift+b", "key shift+b"),
                       ("ctrl+shift+2", "key ctrl+shift+2")):
        s.key(combo)
        probe.expect(name, lambda line, n=name: line == n)
    s.type_text("ok")
    probe.expect("typed o", lambda line: line == "key o")
    probe.expect("typed k", lambda line: line == "key k")
    # The road of the program's shortcut on sway: a binding set at run time.
    fired = os.path.join(s.runtime, "binding-fired")
    s.swaymsg("bindsym ctrl+shift+1 exec touch %s" % fired)
    s.key("ctrl+shift+1")
    poll("the ctrl+shift+1 binding to run its command", lambda: os.path.exists(fired), 15)
    s.swaymsg("unbindsym ctrl+shift+1")
    log("keys reach the client; a binding through IPC runs its command")


def stage_screen(s, second):
    whole = s.screenshot(output=second.name)
    check(png_size(whole) == (second.pixel_width, second.pixel_height),
          "grim's picture of %s is %s" % (second.name, png_size(whole)))
    region = png_picture(s.screenshot(region=(second.x + 40, second.y + 30, 8, 4)), "grim region")
    check(region.box[2:] == (16, 8), "an 8x4 region at scale 2 gave %s" % (region.box[2:],))
    seen = {region.at(x, y) for x in range(16) for y in range(8)}
    check(all(close_to(c, PROBE_FILL, 2) for c in seen),
          "the probe's colour %s is not what grim saw: %s" % (PROBE_FILL, seen))
    log("grim sees the probe at scale 2")


def stage_clipboard(s, probe):
    probe.tell("copy")
    probe.expect("the copy", lambda line: line == "copied")
    data = poll("a PNG on the clipboard", s.clipboard_png, 15)
    check(png_size(data) == (7, 5), "the clipboard's PNG is %s, not 7x5" % (png_size(data),))
    check(png_picture(data, "clipboard PNG").at(3, 2) == (0x33, 0x66, 0xCC),
          "the clipboard's PNG has the wrong colour")
    log("the clipboard's PNG read back with wl-paste")


def stage_portal(s, probe):
    if os.path.exists(PORTAL_SCREENSHOT_FILE):
        os.remove(PORTAL_SCREENSHOT_FILE)  # an earlier run's
    probe.tell("screenshot 60")
    answer = probe.expect("the portal's answer", lambda line: line.startswith("screenshot"), 90)
    check(answer == "screenshot file://" + PORTAL_SCREENSHOT_FILE,
          "the Screenshot portal answered %r" % answer)
    with open(PORTAL_SCREENSHOT_FILE, "rb") as f:
        size = png_size(f.read(32))
    os.remove(PORTAL_SCREENSHOT_FILE)
    _, _, width, height = s.layout()
    scale = max(o.scale for o in s.outputs())
    check(size == (width * scale, height * scale),
          "the portal's picture is %s, not the whole desktop at scale %g (%dx%d)"
          % (size, scale, width * scale, height * scale))
    log("the Screenshot portal gave the whole desktop, %dx%d" % size)


def stages(s, args):
    second = s.outputs()[1]
    probe = Probe(s, args.probe, ["%d,%d" % (second.x + 10, second.y + 10)])
    stage_layout(s, probe)
    stage_pointer(s, probe, second)
    stage_keys(s, probe)
    stage_screen(s, second)
    stage_clipboard(s, probe)
    stage_portal(s, probe)
    probe.quit()


def main(stages_of, session_class=None):
    """The command line of a probe test (--pointer, --probe, --artifacts): runs
    `stages_of(session, args)` in a fresh session; the exit code."""
    parser = argparse.ArgumentParser()
    for name in ("pointer", "probe", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    return wayland_session.run_test(args.artifacts, {"pointer": args.pointer},
                                    lambda s: stages_of(s, args), TEST_DEADLINE_SECS, log,
                                    session_class)


if __name__ == "__main__":
    sys.exit(main(stages))
