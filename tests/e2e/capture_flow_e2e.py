#!/usr/bin/env python3
"""End-to-end test of the real kivo-rulo program under Xvfb.

A private X server (3840 x 1080, two monitors side by side), a private D-Bus
session with an unlocked GNOME keyring, a known pattern on the screen; then
the program as a user meets it: the shortcut opens the overlay on the monitor
under the pointer, a drag selects a region, the toolbar appears where the
placement rule puts it, its copy button puts exactly that region of the
screen on the clipboard, and the capture files are gone. Esc and a right
click cancel a capture; a second start hands over to the first instance.

Screenshots of every stage go to the artifacts folder.

Usage: capture_flow_e2e.py --program PATH --grab PATH --paint PATH --artifacts DIR
"""

import os
import subprocess
import sys
import time

import desktop_session
from desktop_session import (check, close_to, dimmed, pattern, pattern_bytes, png_picture, poll,
                             toolbar_buttons)

SETTINGS_TITLE = "Kivo Rulo 设置"
OVERLAY_TITLE = "Kivo Rulo Capture"
TOOLBAR_TITLE = "Kivo Rulo"
RIGHT_X = 1920  # the right monitor starts here
TOOLBAR_AT = (2410, 362, 240, 42)  # beside the end of the drag below, see stage_copy
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs


def log(*parts):
    print("e2e:", *parts, flush=True)


class Session(desktop_session.DesktopSession):
    screen_size = (3840, 1080)

    def __init__(self, args):
        super().__init__(args, log, (".png", ".stderr.txt"), b"kivo-e2e")
        # Nobody answers here: the flow under test needs no cloud.
        self.env["KIVO_CLOUD_BASE_URL"] = "http://127.0.0.1:9/v1"
        self.captures = os.path.join(self.env["XDG_CACHE_HOME"], "com.kivo.rulo", "captures")

    def paint_root(self):
        """Two 1920 x 1080 monitors on the one screen, and the pattern over both."""
        self.run("xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none")
        # Claiming the screen's output retires the output's own whole-screen monitor.
        self.run("xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "screen")
        listed = self.run("xrandr", "--listmonitors").stdout.decode()
        log("monitors:", " | ".join(listed.strip().splitlines()))
        check("LEFT" in listed and "RIGHT" in listed,
              "this Xvfb does not take RandR monitors (xrandr --setmonitor)")
        check(self.run(self.args.paint).returncode == 0, "could not paint the pattern")

    def capture_files(self):
        if not os.path.isdir(self.captures):
            return []
        return sorted(os.listdir(self.captures))


# --- the stages ---------------------------------------------------------------


def expect_pattern_everywhere_but(screen, boxes):
    """Spot checks of the pattern outside the given windows."""
    def inside(x, y):
        return any(bx <= x < bx + bw and by <= y < by + bh for bx, by, bw, bh in boxes)
    for x in range(5, screen.box[2], 397):
        for y in range(5, screen.box[3], 211):
            if not inside(x, y):
                check(screen.at(x, y) == pattern(x, y),
                      "screen pixel (%d, %d) is %s, not the pattern %s"
                      % (x, y, screen.at(x, y), pattern(x, y)))


def open_overlay(s, at):
    s.xdotool("mousemove", str(at[0]), str(at[1]))
    time.sleep(0.1)
    s.key("ctrl+shift+1")
    _, geometry = s.wait_window(OVERLAY_TITLE)
    check(geometry == (RIGHT_X, 0, 1920, 1080),
          "overlay at %s, expected over the right monitor (1920, 0, 1920, 1080)" % (geometry,))


def overlay_is_painted(s, name):
    """The overlay shows the frozen picture, dimmed: not blank, not the bare screen."""
    x, y = RIGHT_X + 700, 700  # away from the hint at the top
    want = dimmed(pattern(x, y))
    seen = {}

    def painted():
        s.alive()
        picture = s.picture((RIGHT_X, 600, 1901, 301))
        seen["pixel"] = picture.at(x, y)
        seen["distinct"] = len({picture.at(RIGHT_X + dx, 600 + dy) for dx in range(0, 1900, 190)
                                for dy in range(0, 400, 100)})
        return close_to(seen["pixel"], want, 3) and seen["distinct"] > 5
    poll(lambda _: "the overlay painted as the dimmed capture: pixel %s, expected about %s "
         "(%d distinct colours) - a blank web view?" % (seen["pixel"], want, seen["distinct"]),
         painted, 15)
    s.screenshot(name)


def expect_clipboard_is_region(s, box):
    """The clipboard's PNG holds exactly the pattern of that screen region."""
    def clipboard_png():
        got = s.run("xclip", "-selection", "clipboard", "-t", "image/png", "-o").stdout
        return got if got.startswith(b"\x89PNG") else None
    png = poll("a PNG on the clipboard", clipboard_png, 15, 0.2)
    with open(os.path.join(s.artifacts, "clipboard.png"), "wb") as f:
        f.write(png)
    image = png_picture(png, "the clipboard image")
    check(image.box[2:] == box[2:], "clipboard image is %dx%d, expected %dx%d"
          % (image.box[2:] + box[2:]))
    if image.raw != pattern_bytes(box):
        for y in range(box[3]):
            for x in range(box[2]):
                got, want = image.at(x, y), pattern(box[0] + x, box[1] + y)
                check(got == want, "clipboard pixel (%d, %d) is %s, the screen had %s"
                      % (x, y, got, want))


def expect_private(s):
    """Pictures of the user's screen are for the user alone: the folders 0700, the files
    0600."""
    cache = os.path.dirname(s.captures)
    for path, mode in [(cache, 0o700), (s.captures, 0o700)] + [
            (os.path.join(s.captures, name), 0o600) for name in s.capture_files()]:
        got = os.stat(path).st_mode & 0o777
        check(got == mode, "%s has mode %o, expected %o" % (path, got, mode))


def expect_second_starts_hand_over(s):
    """Starts whose environment names another runtime folder, or none (su, ssh, a launcher
    with a reduced environment), still find the running instance: they hand over and end,
    and the running instance's capture files stay where they are."""
    files = s.capture_files()
    other = os.path.join(s.home, "other-runtime")
    os.makedirs(other, mode=0o700, exist_ok=True)
    for name, runtime in (("another runtime folder", other), ("no runtime folder", None)):
        env = dict(s.env)
        if runtime is None:
            env.pop("XDG_RUNTIME_DIR", None)
        else:
            env["XDG_RUNTIME_DIR"] = runtime
        second = subprocess.run([s.args.program], env=env, capture_output=True, timeout=60)
        check(second.returncode == 0, "a second start with %s ended with %d: %s"
              % (name, second.returncode, second.stderr.decode()[-500:]))
        check(s.capture_files() == files, "a second start with %s changed the capture files: "
              "%s, before %s" % (name, s.capture_files(), files))
        s.alive()
    s.wait_window(SETTINGS_TITLE)
    log("second starts from other environments handed over; the capture files stayed")


def stage_copy(s):
    open_overlay(s, (2600, 600))
    overlay_is_painted(s, "overlay")
    check(len(s.capture_files()) == 1, "expected one capture file, found %s" % s.capture_files())
    expect_private(s)

    # Drag from (2100, 200) to (2400, 350): page pixels (180, 200) to (480, 350).
    s.xdotool("mousemove", "2100", "200", "mousedown", "1")
    for x, y in ((2150, 230), (2250, 300), (2400, 350)):
        time.sleep(0.05)
        s.xdotool("mousemove", str(x), str(y))
    time.sleep(0.1)
    s.screenshot("dragging")
    s.xdotool("mouseup", "1")
    s.wait_window(OVERLAY_TITLE, present=False)
    # Beside the cursor (2400, 350) on the right monitor at scale 1:
    # x = 2400 + 10, y = 350 + 12, and it fits, so no flip.
    seen = {}

    def placed():
        seen["at"] = s.wait_window(TOOLBAR_TITLE)[1]
        return seen["at"] == TOOLBAR_AT
    poll(lambda _: "the toolbar at %s, not %s" % (TOOLBAR_AT, seen["at"]), placed, 15)
    # Its entry animation over: painted with its buttons, and still.
    strip = s.settled(TOOLBAR_AT, "the toolbar to show its buttons",
                      lambda picture: len(toolbar_buttons(picture)) >= 3, 30)
    screen = s.screenshot("toolbar")
    others = [s.geometry(w) for w in s.windows(SETTINGS_TITLE)]
    expect_pattern_everywhere_but(screen, [TOOLBAR_AT] + others)
    check(len(s.capture_files()) == 2, "expected the capture and the selection, found %s"
          % s.capture_files())
    expect_private(s)
    expect_second_starts_hand_over(s)

    # The copy button: the icon left of the close icon, the two rightmost
    # glyphs on the strip's middle row.
    glyphs = toolbar_buttons(strip)
    copy_x = (glyphs[1][0] + glyphs[1][1]) // 2
    s.xdotool("mousemove", str(copy_x), str(TOOLBAR_AT[1] + 21), "click", "1")
    s.wait_window(TOOLBAR_TITLE, present=False)
    expect_clipboard_is_region(s, (2100, 200, 300, 150))
    targets = s.run("xclip", "-selection", "clipboard", "-t", "TARGETS", "-o").stdout.decode()
    check("image/bmp" in targets, "no image/bmp on the clipboard: %s" % targets.split())
    check(s.capture_files() == [], "capture files left: %s" % s.capture_files())
    log("copy: the clipboard holds the 300x150 region exactly; capture files gone")


def stage_cancel(s):
    for how in ("escape", "right-click"):
        open_overlay(s, (3000, 800))
        overlay_is_painted(s, "overlay-before-" + how)
        if how == "escape":
            s.key("Escape")
        else:
            s.xdotool("click", "3")
        s.wait_window(OVERLAY_TITLE, present=False)
        s.screenshot("after-" + how)
        poll(lambda _: "the capture files to go after %s: %s" % (how, s.capture_files()),
             lambda: s.capture_files() == [], 15)
        log("cancel by", how, "closed the overlay and removed the capture")


def stage_second_start(s):
    _, (x, y, w, _) = s.wait_window(SETTINGS_TITLE)
    # The header's close button, top right.
    s.xdotool("mousemove", str(x + w - 25), str(y + 22), "click", "1")
    s.wait_window(SETTINGS_TITLE, present=False)
    s.screenshot("settings-closed")
    second = s.run(s.args.program, timeout=60)
    check(second.returncode == 0, "second start ended with %d: %s"
          % (second.returncode, second.stderr.decode()[-500:]))
    s.wait_window(SETTINGS_TITLE)
    s.screenshot("settings-after-second-start")
    s.alive()
    log("second start handed over (exit 0) and the first shows its settings")


def expect_system_libraries(s):
    """The program and the engine's processes it started load the libraries the system
    installed, found the system's way: no library from the build tree, no search path of
    the program's own in its file, and the library path each process got is the one the
    program was started with."""
    dynamic = s.run("readelf", "-d", s.args.program).stdout.decode()
    check("(RPATH)" not in dynamic and "(RUNPATH)" not in dynamic,
          "the program carries a library search path of its own:\n" + dynamic)
    source = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
    build = os.path.realpath(os.path.dirname(s.args.program))
    while not os.path.exists(os.path.join(build, "CMakeCache.txt")) and build != "/":
        build = os.path.dirname(build)
    session = s.program.pid  # started in a session of its own; its processes stay in it
    expected = s.env.get("LD_LIBRARY_PATH")
    seen = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()  # state, parent, group, session
            if int(fields[3]) != session:
                continue
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
            with open("/proc/%s/maps" % entry) as f:
                mapped = {line.split()[-1] for line in f if ".so" in line.split()[-1]}
        except (OSError, IndexError, ValueError):
            continue
        library_path = environ.get(b"LD_LIBRARY_PATH")
        check((library_path.decode() if library_path is not None else None) == expected,
              "process %s runs with LD_LIBRARY_PATH=%r, the program was given %r"
              % (entry, library_path, expected))
        own = sorted(path for path in mapped
                     if os.path.realpath(path).startswith((source + "/", build + "/")))
        check(not own, "process %s loads libraries from the source or build tree: %s" % (entry, own))
        seen[int(entry)] = len(mapped)
    log("shared libraries by process:", seen)
    check(len(seen) >= 2, "the program and its web process: %r" % seen)


def stages(s):
    s.start_program()
    s.wait_window(SETTINGS_TITLE)
    expect_system_libraries(s)
    s.xdotool("mousemove", "10", "10")
    s.screenshot("started")
    stage_copy(s)
    stage_cancel(s)
    stage_second_start(s)
    s.stop_program()
    check(s.capture_files() == [], "capture files left at exit")


def inner(args):
    return desktop_session.run_inner(Session(args), stages, TEST_DEADLINE_SECS)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-e2e-", inner, stop_inner_alone=True,
                                  tools=("paint",)))
