#!/usr/bin/env python3
"""kivo-rulo under headless GNOME Shell 43, seen from outside (a benchmark, not a test).

The session is the GNOME end-to-end tests' (tests/e2e_wayland/gnome_session.py): gnome-shell
with two virtual monitors (1920x1080 and 1280x720, scale 1), gsd-media-keys, PipeWire and the
Screenshot portal with the shell's own access dialog; keys and the pointer go through Mutter's
RemoteDesktop interface (kivo-e2e-gnome-input). The desktop shows the tests' pattern as its
wallpaper. The program's Ctrl+Shift+1 is the GSettings custom keybinding it makes at its start,
which gsd-media-keys runs (`kivo-rulo --capture`, handing the capture to the running program).
A first flow is not counted.

Per try, D ms (20, 50, 100, 200, 400, 800) after the key a quick drag on the first monitor,
as in wayland_bench.py: a press at A, ten moves 15 ms apart, the release at B (a fifth of the
monitor across and down). The key's moment, from which D and key -> first frozen pixel count,
is when the script sends the key's own press (after its modifiers) to Mutter: the press takes
effect after that, so both figures count from a little before it. Figures:
  * key -> first frozen pixel: from the key to the first frame of the monitor's bottom left
    corner (128x96) showing the desktop's picture dimmed, as gnome_frames.py sees it through
    Mutter's own screen cast (the frame's time is Mutter's recording moment): the frame's
    brightness follows the desktop's pixel for pixel (correlation at least 0.8) at most 0.85
    of it. A transparent curtain, a blank or flat window do not count.
  * honoured: the program's selection file (the newest selection-*.png in its captures folder)
    is exactly B-A; otherwise "wrong WxH", or "lost" when no selection came within 5 s.
  * release -> toolbar: from the release to the first frame in which the right half of the
    toolbar's place (where the placement rule puts it beside B) is at least 1.1 times as bright
    as the desktop there, as a second gnome_frames.py sees it, watching from the release on.
    Counted only where a selection came: the shell flashes the screen white as it takes a
    screenshot, which a drag released before the picture came would take for the toolbar.
Between tries the flow is closed as a person would (the toolbar's close button, else Esc,
again until it helps) until the tried monitor's corner, the toolbar's place and the other
monitor's corner (its curtain) show the desktop again; no capture file may be left and the
program's CPU time is still for a quarter of a second (what was not is counted and printed). A
try without a frozen frame is followed by a look for the settings window (the program's answer
to a failed capture): it is closed and counted. A drag not honoured prints the program's own
timing lines of the try (KIVO_TRACE_TIMING).
flameshot runs beside it in the same session, its tries shuffled in with the program's: its
daemon as an X client of the shell's XWayland (Debian's flameshot 12.1 starts no other way in a
GNOME session: it ignores QT_QPA_PLATFORM=wayland there), its pictures through the same portal,
its `gui --accept-on-select --print-geometry` bound to Ctrl+Shift+2 as a custom keybinding (as
its users bind it: it has no shortcut of its own); honoured is its printed geometry B-A, or
B-A+1 across and down. Its window under XWayland may take no Esc: when the screen is not back
after Esc, a click in it ends it, or else its processes are ended and its daemon started anew
(counted). Both run outside an app scope, as from a
terminal: the portal knows them by no app id, which the session's own first picture was
allowed for in the shell's dialog (the shell asks once per app id, and only for the focused
app). Another program's window (kivo-e2e-wl-probe, showing the pattern) fills the other
monitor and has the focus, as the user's work would.
The hand comes to A from 8 pixels off just before it presses, as the end-to-end test's drag
does (the sway bench's hand rests at A).
Targets as on sway: every drag begun 20 ms or more after the key honoured exactly; release ->
toolbar <= 100 ms (median); key -> first frozen pixel no slower than flameshot's (medians). The
table gives the frozen figure twice: by Mutter's recording moment, and (in brackets) when the
watcher had the frame, which on a busy machine is tens of milliseconds later.

Usage (as root; the session runs as uid 65534, which must reach the build tree's copies):
  bench/desktop/gnome_bench.py --program build/release/kivo-rulo \\
    --input build/release/tests/e2e_wayland/kivo-e2e-gnome-input \\
    --probe build/release/tests/e2e_wayland/kivo-e2e-wl-probe [--tries 4] \\
    [--delays 20,50,...] [--seed N]
Set up once with scripts/setup-deps.sh (gnome-shell, its portal, gsd-media-keys, PipeWire) and
bench/desktop/setup.sh (flameshot, XWayland, and python3-gi with GStreamer's PipeWire source for
gnome_frames.py).
"""

import argparse
import glob
import os
import random
import re
import shutil
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e_wayland"), os.path.join(ROOT, "tests", "e2e"),
                os.path.join(ROOT, "tests", "wayland"), HERE]
import gnome_program_e2e  # noqa: E402
import gnome_session  # noqa: E402
import program_e2e  # noqa: E402
import wayland_bench  # noqa: E402
from curtain_e2e import pattern_png  # noqa: E402
from desktop_bench import TimingLog, flameshot_config, median  # noqa: E402
from hands_bench import at_rest, ms, outcome, png_size  # noqa: E402
from wayland_bench import (CORNER, TOOLBAR, log,  # noqa: E402
                           now_ms, poll_until, session_user_dirs, sleep_until, unrested,
                           values)
from wayland_session import SESSION_UID, poll  # noqa: E402

APP_ID = gnome_program_e2e.APP_ID
FROZEN_WATCH_MS = 20000  # the portal may take seconds on a busy machine
KEY_SYMS = (gnome_session.KEYSYMS["ctrl"], gnome_session.KEYSYMS["shift"])
PEER_BINDING = gnome_program_e2e.KEYBINDINGS + "kivo_bench_flameshot/"
# The hand comes to A from this far off just before it presses (see the docstring).
APPROACH = 8
PYTHON = "/usr/bin/python3"  # Debian's, with python3-gi


class Frames(wayland_bench.Frames):
    """gnome_frames.py on one region of the layout (logical pixels)."""

    def __init__(self, s, box):
        script = s.reachable(os.path.join(HERE, "gnome_frames.py"))
        self.process = s.spawn([PYTHON, script] + [str(v) for v in box],
                               log_name="frames-%d-%d" % box[:2], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().strip()
        if ready != "ready":
            raise RuntimeError("gnome_frames.py did not start: %r; see its log" % ready)
        poll("the desktop's pattern in the watched region", lambda: float(
            self.ask("reference").split("spread=")[1]) >= 2, 20, 0.2)

    def reference(self):
        self.ask("reference")


class Watch(wayland_bench.Watch):
    """The regions looked at: the tried monitor's corner, the toolbar's place beside the
    release, the other monitor's corner."""

    def __init__(self, s, output, a, b):
        def corner(o):
            return (o.x + o.width // 20, o.y + o.height * 8 // 10) + CORNER
        x, y = program_e2e.toolbar_corner((b[0] - output.x, b[1] - output.y),
                                          (output.width, output.height), 1)
        x, y = output.x + x, output.y + y
        self.corner = Frames(s, corner(output))
        self.toolbar = Frames(s, (x + TOOLBAR[0] // 2, y + 6, TOOLBAR[0] // 2 - 12,
                                  TOOLBAR[1] - 12))
        self.toolbar_close = (x + TOOLBAR[0] - program_e2e.TOOLBAR_CLOSE_LEFT, y + TOOLBAR[1] // 2)
        self.others = [Frames(s, corner(o)) for o in s.outputs() if o.name != output.name]
        self.rest = a


class KivoSide(wayland_bench.ProgramLines):
    name = "kivo-rulo"
    key = ord("1")

    def __init__(self, args, s, desktop):
        self.s = s
        self.desktop = desktop
        cache, = session_user_dirs(s, "cache")
        self.captures = os.path.join(cache, "com.kivo.rulo", "captures")
        env = s.program_env(KIVO_TRACE_TIMING="1", KIVO_CLOUD_BASE_URL="http://127.0.0.1:9/v1")
        # Started outside an app scope, as from a terminal: the portal knows it by no app id,
        # for which the session's own first picture was allowed in the shell's dialog. (In
        # its own scope the shell would ask once more, and refuses to ask while another app
        # has the focus: see the README.)
        self.process = s.spawn([s.reachable(args.program)], log_name="kivo-rulo", env=env)
        poll("the program's keybinding", lambda: self.alive() and gnome_program_e2e.OURS
             in gnome_program_e2e.keybindings(s), 60, 0.2)
        self.close_settings(poll("the settings window", self.settings_window, 60, 0.3))
        self.timing = TimingLog(os.path.join(s.logs, "kivo-rulo.log"))
        self.unrested = {}
        self.settings_back = 0

    def alive(self):
        if self.process.poll() is not None:
            raise RuntimeError("the program ended (code %s); see its log in the session"
                               % self.process.returncode)
        return True

    def settings_window(self):
        self.alive()
        return gnome_program_e2e.window_box(gnome_program_e2e.picture(self.s), self.desktop,
                                            self.s.outputs()[0])

    def close_settings(self, box):
        close = gnome_program_e2e.CLOSE_BUTTON
        self.s.click(box[0] + box[2] + close[0], box[1] + close[1])
        poll("the settings window to go", lambda: self.settings_window() is None, 20, 0.3)

    def selections(self):
        return set(glob.glob(os.path.join(self.captures, "selection-*.png")))

    def before(self):
        self.alive()
        self.known = self.selections()
        self.timing.new_lines()

    def after(self, watch, release_at):
        found = watch.toolbar.found(lambda: now_ms() > release_at + 5000)
        lit = found["lit"]
        toolbar = lit - release_at if lit >= 0 else None
        sizes = []
        poll_until(lambda: sizes.append(next(filter(None, map(
            png_size, self.selections() - self.known)), None)) or sizes[-1],
            5 if toolbar is not None else 1)
        seen = sizes[-1] if sizes else None
        if toolbar is not None and seen is None:
            # Without a selection there is no toolbar: a drag released before the picture
            # came sees the shell's white flash of the screenshot there instead.
            log("the toolbar's place lit %.0f ms after the release with no selection "
                "(correlation %.2f, brightness %.2f of the desktop's): not counted" % (
                    toolbar, found["correlation"], found["factor"]))
            toolbar = None
        return seen, toolbar

    def close(self, watch, frozen_seen):
        def step(attempt):
            if watch.toolbar_shown():
                self.s.click(*watch.toolbar_close)
            else:
                self.s.key("Escape")
        self.close_flow(watch, 8, step)
        if not frozen_seen:
            box = self.settings_window()
            if box:
                self.settings_back += 1
                self.close_settings(box)
        self.settle()

    def want(self, a, b):
        return [(b[0] - a[0], b[1] - a[1])]

    def gave_up(self):
        return False


class PeerSide(wayland_bench.FlameshotOutput):
    """flameshot's daemon, beside the program; its `gui` bound to Ctrl+Shift+2 as a custom
    keybinding, as its users bind it on GNOME. It runs as an X client of the shell's XWayland
    (Debian's flameshot 12.1 starts no other way in a GNOME session) and takes its pictures
    through the same Screenshot portal, outside an app scope like the program."""
    name = "flameshot"
    key = ord("2")

    def __init__(self, s):
        self.s = s
        text = []

        def display():
            text.append(re.search(r"Using public X11 display (:\d+)", s.log_text("gnome-shell")))
            return text[-1]
        found = poll("the shell's XWayland display", display, 30, 0.2)
        auth = poll("XWayland's authority file", lambda: glob.glob(
            os.path.join(s.runtime, ".mutter-Xwaylandauth*")), 30, 0.2)
        config, = session_user_dirs(s, "config")
        flameshot_config(config)
        session_user_dirs(s, "config")  # the file just written, too
        own = os.path.join(s.root, "flameshot")
        os.makedirs(own)
        os.chown(own, SESSION_UID, SESSION_UID)
        # Its single-instance files in a folder of its own: /tmp may hold another user's.
        env = "TMPDIR=%s DISPLAY=%s XAUTHORITY=%s QT_QPA_PLATFORM=xcb" % (own, found.group(1),
                                                                         auth[0])
        self.out = os.path.join(own, "geometry.txt")
        binary = self.binary = s.reachable(shutil.which("flameshot"))
        self.daemon_command = ["env"] + env.split() + [binary]
        self.start_daemon()
        s.gsettings("set", "%s:%s" % (gnome_program_e2e.CUSTOM, PEER_BINDING), "name",
                    "'flameshot'")
        s.gsettings("set", "%s:%s" % (gnome_program_e2e.CUSTOM, PEER_BINDING), "command",
                    "\"sh -c '%s %s gui --accept-on-select --print-geometry > %s 2>&1'\""
                    % (env, binary, self.out))
        s.gsettings("set", "%s:%s" % (gnome_program_e2e.CUSTOM, PEER_BINDING), "binding",
                    "'<Control><Shift>2'")
        s.gsettings("set", gnome_program_e2e.MEDIA_KEYS, "custom-keybindings", "[%s]" % ", ".join(
            "'%s'" % p for p in gnome_program_e2e.keybindings(s) + [PEER_BINDING]))
        self.unrested = {}
        self.aborted = 0
        self.restarted = 0

    def start_daemon(self):
        self.daemon = self.s.spawn(self.daemon_command, log_name="flameshot")
        poll("flameshot's daemon on the bus",
             lambda: "org.flameshot.Flameshot" in self.s.bus_names(), 90, 0.2)

    def before(self):
        if self.daemon.poll() is not None:
            raise RuntimeError("flameshot's daemon ended")
        with open(self.out, "w"):
            pass
        os.chown(self.out, SESSION_UID, SESSION_UID)

    def close(self, watch, frozen_seen):
        """Esc, twice; its window under XWayland may not have the keyboard: then a click in
        it (a selection of nothing, which it takes and closes on), and last its processes
        of this session are ended and its daemon started anew (counted)."""
        for attempt in range(3):
            if watch.back(1500):
                break
            if attempt < 2:
                self.s.key("Escape")
            else:
                self.s.click(*watch.rest)
        else:
            if not watch.back(1500):
                self.restarted += 1
                for pid in self.processes():
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                self.daemon.wait()
                self.start_daemon()
                if not watch.back(5000):
                    raise RuntimeError("flameshot's window did not close: %s not back"
                                       % ", ".join(watch.not_back()))
        unrested(self.unrested, True, True, at_rest(self.daemon.pid))

    def processes(self):
        """flameshot's processes of this session: those running its copy in the session."""
        found = []
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    words = f.read().split(b"\0")
            except (OSError, ValueError):
                continue
            if self.binary.encode() in words:
                found.append(int(entry))
        return found

    def marks(self, key_at, release_at):
        return {}

    def tell(self, key_at):
        pass


def press_key(s, key=ord("1")):
    """Ctrl+Shift+<key> through Mutter's remote desktop; the key's moment: just before its own
    press (after the modifiers') was sent."""
    at = None
    for sym in KEY_SYMS[:2] + (key,):
        if sym == key:
            at = now_ms()
        s._pointer("keysym %d down" % sym, "the key's press")
    for sym in reversed(KEY_SYMS[:2] + (key,)):
        s._pointer("keysym %d up" % sym, "the key's release")
    return at


def attempt(s, output, side, watch, delay, a, b):
    side.before()
    s.pointer_move(a[0] - APPROACH, a[1] - APPROACH)
    watch.corner.watch(timeout_ms=FROZEN_WATCH_MS)
    key_at = press_key(s, side.key)
    sleep_until(key_at + delay)
    press_at = now_ms()
    s.pointer_move(*a)
    s.pointer_press()
    for step in range(1, 11):
        sleep_until(press_at + 15 * step)
        s.pointer_move(round(a[0] + (b[0] - a[0]) * step / 10),
                       round(a[1] + (b[1] - a[1]) * step / 10))
    sleep_until(press_at + 165)
    s.pointer_release()
    release_at = now_ms()
    if side.name == KivoSide.name:
        watch.toolbar.watch(lit=True, timeout_ms=5000)
    frozen = watch.corner.found(side.gave_up)
    seen, toolbar = side.after(watch, release_at)
    side.close(watch, frozen["frozen"] >= 0)
    if frozen["frozen"] >= 0 and frozen["seen"] - frozen["frozen"] > 50:
        log("the frozen frame came to the watcher %.0f ms after Mutter recorded it"
            % (frozen["seen"] - frozen["frozen"]))
    result = {"frozen": frozen["frozen"] - key_at if frozen["frozen"] >= 0 else None,
              "seen_at": frozen["seen"] - key_at if frozen["frozen"] >= 0 else None,
              "toolbar": toolbar, "press": press_at - key_at, "seen": seen,
              "marks": side.marks(key_at, release_at),
              "result": outcome({"fell": 0}, seen, side.want(a, b))}
    if result["result"] != "honoured":
        log("%s D=%d %s: press %+.0f, release %+.0f ms after the key" % (
            side.name, delay, result["result"], press_at - key_at, release_at - key_at))
        side.tell(key_at)
    return result


def patterned_wallpaper(s):
    """The tests' pattern as the wallpaper, tiled: a flat desktop would make no frame frozen."""
    path = os.path.join(s.root, "pattern.png")
    pattern_png(path)
    os.chmod(path, 0o644)
    s.gsettings("set", "org.gnome.desktop.background", "picture-uri", "file://" + path)
    s.gsettings("set", "org.gnome.desktop.background", "picture-options", "wallpaper")
    return path


class GnomeSessionWithX(gnome_session.GnomeSession):
    """The tests' session, with the shell's XWayland for flameshot (an X client there)."""

    def _popen(self, name, command, *rest, **options):
        if name == "gnome-shell":
            command = [word for word in command if word != "--no-x11"]
        return super()._popen(name, command, *rest, **options)


def bench(args):
    random.seed(args.seed)
    artifacts = os.path.join(ROOT, "artifacts", "gnome-bench")
    os.makedirs(artifacts, exist_ok=True)
    peer = not args.no_peer and shutil.which("flameshot")
    session = GnomeSessionWithX if peer else gnome_session.GnomeSession
    s = session(artifacts, {"input": args.input}, log,
                applications=[(APP_ID + ".desktop", gnome_program_e2e.DESKTOP_FILE)])
    loads = [os.getloadavg()]
    s.start()
    failed = True
    watch = None
    try:
        pattern = patterned_wallpaper(s)
        output = s.outputs()[0]
        a, b = wayland_bench.drag_points(output)
        s.pointer_move(*a)
        desktop = gnome_program_e2e.still_picture(s, "the desktop")
        sides = {"kivo": KivoSide(args, s, desktop)}
        if peer:
            sides["peer"] = PeerSide(s)
        # Another program's window fills the other monitor with the pattern and has the
        # focus, as the user's work would.
        other = s.outputs()[1]
        probe_at = (other.x + other.width // 2, other.y + other.height // 2)
        probe = s.spawn([s.reachable(args.probe), "%d,%d" % probe_at, s.reachable(pattern)],
                        log_name="probe", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if not probe.stdout.readline().startswith(b"ready"):
            raise RuntimeError("the other program's window did not show")
        s.click(*probe_at)
        watch = Watch(s, output, a, b)
        tries = wayland_bench.run_tries(sides, args, loads, lambda side, delay, _: attempt(
            s, output, side, watch, delay, a, b))
        failed = False
        return {"output": output, "want": (b[0] - a[0], b[1] - a[1]), "tries": tries,
                "unrested": {who: side.unrested for who, side in sides.items()},
                "settings_back": sides["kivo"].settings_back,
                "aborted": sides["peer"].aborted if peer else 0,
                "restarted": sides["peer"].restarted if peer else 0,
                "loads": loads + [os.getloadavg()]}
    finally:
        if watch:
            watch.stop()
        s.stop(failed=failed)


def report(r, args):
    o = r["output"]
    wayland_bench.print_heading("headless GNOME Shell 43, %s %dx%d at scale %g: drag %dx%d" % (
        o.name, o.width, o.height, o.scale, r["want"][0], r["want"][1]), r, args)
    wayland_bench.print_tries(r, args, " (seen)", lambda rows: "%s (%s)" % (
        ms(median(values(rows, "frozen"))), ms(median(values(rows, "seen_at")))))
    if r["settings_back"]:
        print("the settings window came back (a capture failed) after %d of the program's "
              "tries" % r["settings_back"])
    if r["aborted"]:
        print("flameshot's gui ended at once (\"Screenshot aborted\") in %d of its tries"
              % r["aborted"])
    if r["restarted"]:
        print("flameshot's window took no Esc: its daemon was started anew after %d tries"
              % r["restarted"])
    wayland_bench.print_unrested(r)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--input", required=True, help="kivo-e2e-gnome-input")
    parser.add_argument("--probe", required=True, help="kivo-e2e-wl-probe")
    parser.add_argument("--tries", type=int, default=4, help="tries for each D")
    parser.add_argument("--delays", default="20,50,100,200,400,800",
                        help="ms between the key and the press")
    parser.add_argument("--no-peer", action="store_true", help="skip flameshot")
    parser.add_argument("--seed", type=int, help="for the shuffle")
    args = parser.parse_args()
    args.delays = [int(v) for v in args.delays.split(",")]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print("program %s; load average %s at the start" % (
        args.program, " ".join("%.1f" % v for v in os.getloadavg())), flush=True)
    report(bench(args), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
