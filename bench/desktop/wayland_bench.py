#!/usr/bin/env python3
"""kivo-rulo beside flameshot under headless sway, seen from outside (a benchmark, not a test).

The session is the Wayland end-to-end tests' (tests/e2e_wayland/wayland_session.py): sway with
HEADLESS-1 (1920x1080, scale 1) and HEADLESS-2 (2560x1440, scale 2), both showing the tests'
pattern as their desktop, the Screenshot portal (xdg-desktop-portal-wlr), a virtual pointer and
wtype's keys. The program runs as the session's user, as a person's would: its Ctrl+Shift+1 is
the bindsym it makes over sway's IPC, a nop whose binding event sway sends the running
program (nothing is started for the key). flameshot's daemon runs beside it as the same user, and for its tries the same key is
bound to `flameshot gui --accept-on-select --print-geometry`, as its users bind it (flameshot
has no shortcut of its own); the program's binding is put back for the program's tries. The
tries of both are shuffled together, on one output (--output, HEADLESS-1 by default: flameshot
shows its one window on the focused output, and the pointer and the focus are put there).

Per try, D ms (20, 50, 100, 200, 400, 800) after the key a quick drag: a press at A, ten moves
15 ms apart, the release at B (a fifth of the output across and down). Figures:
  * key -> first frozen pixel: from the key (the earlier of sway's binding event, read by the
    script, and wtype's return: either can come over 100 ms after the press on a busy machine;
    D counts from the same moment) to the first frame the output shows with the desktop's picture dimmed,
    as kivo-bench-wl-frames sees it: a client of its own that copies a 128x96 corner of the
    output (bottom left, away from the drag and the toolbar) through wlr-screencopy, each copy
    after the first waiting for damage, and takes the frame's time from the compositor. "Frozen
    and dimmed": the frame's brightness follows the desktop's pixel for pixel (correlation at
    least 0.8) at most 0.85 of it: the program's curtain with its tint, flameshot's window with
    its darkened surround. A transparent curtain, a blank or flat window do not count; the
    desktop is still, so a tint over the live desktop would (neither program draws one).
  * honoured: the program's selection file (the newest selection-*.png in its cache's captures
    folder) is exactly (B-A) x the output's scale in pixels; for flameshot the printed geometry
    is B-A, or B-A+1 across and down (its rectangle holds the release's pixel too). Otherwise
    "wrong WxH", or "lost" when no selection came within 5 s of the release.
  * release -> toolbar: from the release to the first frame in which the right half of the
    toolbar's place (where the placement puts it: its corner 10 and 12 pixels right of and
    below the release) is at least LIT times as bright as the desktop there, as a second
    kivo-bench-wl-frames watching that place from before the key sees it: the near-white
    toolbar from its first faded-in frame, over the desktop or the dimmed picture alike.
The watch for the frozen frame ends early when the try has failed already: the program's
settings window came back (its answer to a failed capture), or `flameshot gui` printed
"Screenshot aborted" (flameshot 12.1 did that here, without asking the portal, for many a
`gui` right after one closed with Esc); such flameshot tries are counted and printed.
Between tries the flow is closed as a person would (Esc, again until it helps; flameshot's
window, which sway lists, killed when Esc did not help) until the watched regions show the
desktop again by pixels: the output's corner, the toolbar's place and the other output's corner
(its curtain); no capture file is left and the processes' CPU time is still for a quarter of a
second (what was not is counted and printed). A drag of the program's not honoured prints the
program's own timing lines of the try (KIVO_TRACE_TIMING). A settings window that came back (the program's
answer to a capture that failed) is closed and counted; the focus goes back to the output.
Targets: every drag begun 20 ms or more after the key honoured exactly; release -> toolbar
<= 100 ms (median); key -> first frozen pixel no slower than flameshot's (medians); each checked
for every D and over all of them.

Usage (as root; sway runs as uid 65534, which must reach the build tree):
  bench/desktop/wayland_bench.py --program build/release/kivo-rulo \\
    --pointer build/release/tests/e2e_wayland/kivo-e2e-wl-pointer \\
    --frames build/release/bench/desktop/kivo-bench-wl-frames [--tries 6] [--delays 20,50,...] \\
    [--output HEADLESS-1] [--no-peer] [--seed N] [--shared-tmp]
Set up once with bash scripts/setup-deps.sh (sway, the portal, grim, wtype) and
bench/desktop/setup.sh (flameshot). Standard library only.

xdg-desktop-portal-wlr writes every screenshot to /tmp/out.png, one file for the machine: the
script runs itself again in a mount namespace of its own (unshare --mount) with a new tmpfs on
/tmp, so its session's portal and any other session's never share that file (--shared-tmp keeps
the machine's /tmp; then no Wayland end-to-end test may run meanwhile). flameshot's single-instance files go to a TMPDIR of the
session's own: /tmp may hold another user's, which would make its `gui` exit at once.
"""

import argparse
import glob
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e_wayland"), os.path.join(ROOT, "tests", "e2e"),
                os.path.join(ROOT, "tests", "wayland")]
import desktop_bench  # noqa: E402
from desktop_bench import TimingLog, flameshot_config, median  # noqa: E402
from hands_bench import (GEOMETRY, at_rest, describe, lines_after, ms, outcome,  # noqa: E402
                         png_size, program_marks, sizes_seen)
from wayland_session import SESSION_UID, BindingEvents, Failure, WaylandSession, poll  # noqa: E402
from curtain_e2e import patterned_outputs  # noqa: E402

TOOLBAR_TITLE = "Kivo Rulo"
OVERLAY_TITLE = "Kivo Rulo Capture"
SETTINGS_TITLE = "Kivo Rulo 设置"
PEER_APP_ID = "flameshot"
KEY = "ctrl+shift+1"  # as wtype sends it
PROGRAM_BINDING = "nop com.kivo.rulo shortcut"  # as the program binds the key
SWAY_KEY = "Ctrl+Shift+1"
CORNER = (128, 96)  # the watched region, logical pixels
TOOLBAR = (240, 42)  # the toolbar, logical pixels
LIT = 1.1  # a frame this much brighter than the desktop there shows the (near white) toolbar
WATCH_MS = 20000  # the portal may take seconds on a busy machine


# The program's own timing lines shown per try: the first of each after the key, and after
# the release (the Wayland curtains' own).
AFTER_KEY = ("shortcut-pressed", "input-held", "curtains-mapped", "curtain-entered",
             "screencopy-frames",
             "curtain-press", "capture", "curtain-pictures", "curtain-drawn",
             "window-mapped overlay", "window-drawn overlay")
AFTER_RELEASE = ("curtain-release", "window-show toolbar", "window-mapped toolbar",
                 "window-drawn toolbar")


def log(*parts):
    print("wayland-bench:", *parts, file=sys.stderr, flush=True)


def now_ms():
    return time.monotonic() * 1000.0


def sleep_until(at_ms):
    left = at_ms - now_ms()
    if left > 0:
        time.sleep(left / 1000.0)


class Frames:
    """kivo-bench-wl-frames on one region of an output (logical, from its corner)."""

    def __init__(self, path, s, output, box):
        self.process = subprocess.Popen([path, output.name], env=s.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("kivo-bench-wl-frames did not start")
        # Once swaybg has drawn the pattern there: a flat region would make no frame frozen.
        poll("the desktop's pattern in the watched region", lambda: float(
            self.ask("reference %d %d %d %d" % box).split("spread=")[1]) >= 2, 20, 0.2)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if not answer or answer.startswith("error"):
            raise RuntimeError("kivo-bench-wl-frames answered %r to %r" % (answer, line))
        return answer

    def watch(self, lit=False, timeout_ms=WATCH_MS):
        """Starts watching for the region dimmed, or (`lit`) lit by a light window; found()
        gives the answer."""
        request = "lit %g %d" % (LIT, timeout_ms) if lit else "watch %d" % timeout_ms
        if self.ask(request) != "watching":
            raise RuntimeError("kivo-bench-wl-frames did not watch")

    def found(self, give_up=lambda: False):
        """The watch's answer; the watch is stopped early once `give_up()` holds."""
        line = []
        reader = threading.Thread(target=lambda: line.append(self.process.stdout.readline()))
        reader.start()
        while reader.is_alive():
            reader.join(0.1)
            if reader.is_alive() and give_up():
                self.process.stdin.write("stop\n")
                self.process.stdin.flush()
                reader.join()
        values = dict(word.split("=") for word in line[0].split())
        return {k: float(v) for k, v in values.items()}

    def back(self, timeout_ms=5000):
        return float(self.ask("back %d" % timeout_ms).split("=")[1]) >= 0

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def titled_windows(s):
    """The windows sway shows, as (title, app_id)."""
    found = []

    def walk(node):
        if node.get("type") in ("con", "floating_con") and node.get("pid"):
            found.append((node.get("name"), node.get("app_id")))
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child)
    walk(s.swaymsg(kind="get_tree"))
    return found


def shown(s, title=None, app_id=None):
    return any((title is None or t == title) and (app_id is None or a == app_id)
               for t, a in titled_windows(s))


def bind_key(s, action):
    s.swaymsg("bindsym --no-warn %s %s" % (SWAY_KEY, action))


def exec_action(command):
    # A shell command as sway's exec takes it: one double-quoted word.
    return 'exec "%s"' % command


def session_user_dirs(s, *names):
    """Folders in the session's home that its user owns."""
    paths = []
    for name in names:
        path = os.path.join(s.home, name)
        os.makedirs(path, exist_ok=True)
        for folder, dirs, files in os.walk(path):
            for entry in [folder] + [os.path.join(folder, e) for e in dirs + files]:
                os.chown(entry, SESSION_UID, SESSION_UID)
        paths.append(path)
    return paths


class ProgramLines:
    """The program's side of a try as its own timing lines (`self.timing`) and its captures
    folder (`self.captures`) tell it."""

    def close_flow(self, watch, attempts, step):
        """`step(attempt)` until the watched places are back, each given 2 s; a flow that
        stays fails the run with a screenshot."""
        for attempt in range(attempts):
            step(attempt)
            if watch.back(2000):
                return
        self.s.save_screenshot("unclosed")
        raise RuntimeError("the capture flow did not close: %s not back" % ", ".join(
            watch.not_back()))

    def settle(self):
        """After the flow closed: its capture files gone, the process at rest."""
        gone = poll_until(
            lambda: not os.path.isdir(self.captures) or not os.listdir(self.captures), 3)
        if not gone:
            log("left in the captures folder:", " ".join(sorted(os.listdir(self.captures))))
        unrested(self.unrested, True, gone, at_rest(self.process.pid))

    def marks(self, key_at, release_at):
        """The program's own timing lines of the try: {mark: ms after the key or release}."""
        self.lines = self.timing.new_lines()
        return program_marks(self.lines, {"key_at": key_at, "release": release_at - key_at},
                             AFTER_KEY, AFTER_RELEASE)

    def tell(self, key_at):
        """The try's own lines, for a drag not honoured: each after the key."""
        log("  the program's lines, ms after the key: " + lines_after(self.lines, key_at))


class KivoSide(ProgramLines):
    name = "kivo-rulo"
    toolbar = True

    def __init__(self, args, s, output):
        self.s = s
        self.scale = output.scale
        cache, _, _ = session_user_dirs(s, "cache", "config", "data")
        self.captures = os.path.join(cache, "com.kivo.rulo", "captures")
        # The settings window the start shows floats (and goes): it is not the desktop.
        s.swaymsg("for_window", '[title="^%s$"]' % SETTINGS_TITLE, "floating", "enable")
        env = s.program_env(KIVO_TRACE_TIMING="1", KIVO_CLOUD_BASE_URL="http://127.0.0.1:9/v1")
        self.process = s.spawn([args.program], log_name="kivo-rulo", env=env,
                               as_session_user=True)
        poll("the settings window", lambda: self.alive() and shown(s, SETTINGS_TITLE), 60)
        self.close_settings()
        # The binding the program itself makes: a nop whose binding event it hears.
        self.command = PROGRAM_BINDING
        self.timing = TimingLog(os.path.join(s.logs, "kivo-rulo.log"))
        self.unrested = {}
        self.settings_back = 0

    def close_settings(self):
        self.s.swaymsg('[title="^%s$"]' % SETTINGS_TITLE, "kill")
        poll("the settings window to go", lambda: not shown(self.s, SETTINGS_TITLE), 20)

    def alive(self):
        if self.process.poll() is not None:
            raise RuntimeError("the program ended (code %s); see its log in the session"
                               % self.process.returncode)
        return True

    def selections(self):
        return set(glob.glob(os.path.join(self.captures, "selection-*.png")))

    def before(self):
        self.alive()
        # A capture that failed brings the settings window back (with the failure's text): it
        # goes again, and is counted.
        if shown(self.s, SETTINGS_TITLE):
            self.settings_back += 1
            self.close_settings()
        self.known = self.selections()
        self.timing.new_lines()
        bind_key(self.s, self.command)

    def after(self, watch, release_at):
        """(what was selected, release -> toolbar ms or None)."""
        lit = watch.toolbar.found(lambda: self.gave_up() or now_ms() > release_at + 5000)["lit"]
        toolbar = lit - release_at if lit >= 0 else None
        if toolbar is not None and toolbar < 0:
            log("the toolbar's place lit %.0f ms before the release" % -toolbar)
        sizes = []
        poll_until(lambda: sizes.append(next(filter(None, map(
            png_size, self.selections() - self.known)), None)) or sizes[-1],
            5 if toolbar is not None else 1)
        seen = sizes[-1] if sizes else None
        return seen, toolbar

    def want(self, a, b):
        return [((b[0] - a[0]) * self.scale, (b[1] - a[1]) * self.scale)]

    def gave_up(self):
        """True once the capture has failed: the settings window is back."""
        return shown(self.s, SETTINGS_TITLE)

    def close(self, watch):
        """Ends the flow as a person would, until every watched region shows the desktop
        again: the toolbar's place and the corners of both outputs (the toolbar, the overlay
        and the curtains are layer surfaces sway's tree may not list). The toolbar, where it
        shows, by its close button; the overlay and the curtains by Esc. A window sway lists
        is killed when that did not help."""
        def step(attempt):
            if attempt % 3 == 2:
                for title in (TOOLBAR_TITLE, OVERLAY_TITLE):
                    if shown(self.s, title):
                        self.s.run("swaymsg", '[title="^%s$"]' % title, "kill")
            elif watch.toolbar_shown():
                self.s.click(*watch.toolbar_close)
                # Off its place again: sway draws the pointer into the watched frames.
                self.s.pointer_move(*watch.rest)
            else:
                self.s.key("Escape")
        self.close_flow(watch, 6, step)
        self.settle()


class FlameshotOutput:
    """What `flameshot gui --accept-on-select --print-geometry` leaves in `self.out`: the
    selection's size, or that it was aborted (counted in `self.aborted`)."""

    def after(self, watch, release_at):
        printed = []

        def geometry():
            with open(self.out, errors="replace") as f:
                printed.append(GEOMETRY.search(f.read()))
            return printed[-1]
        poll_until(geometry, 5)
        found = printed[-1] if printed else None
        return ((int(found.group(1)), int(found.group(2))) if found else None), None

    def want(self, a, b):
        w, h = b[0] - a[0], b[1] - a[1]
        return [(w, h), (w + 1, h + 1)]

    def gave_up(self):
        """True once `flameshot gui` has ended without a capture ("Screenshot aborted")."""
        with open(self.out, errors="replace") as f:
            if "aborted" in f.read():
                self.aborted += 1
                return True
        return False


class PeerSide(FlameshotOutput):
    name = "flameshot"
    toolbar = False  # --accept-on-select: the selection is the end

    def __init__(self, s):
        self.s = s
        config, = session_user_dirs(s, "config")
        flameshot_config(config)
        session_user_dirs(s, "config")  # the file just written, too
        tmp = os.path.join(s.root, "flameshot-tmp")
        os.makedirs(tmp, exist_ok=True)
        os.chown(tmp, SESSION_UID, SESSION_UID)
        marks = os.path.join(s.root, "flameshot-out")
        os.makedirs(marks, exist_ok=True)
        os.chown(marks, SESSION_UID, SESSION_UID)
        self.out = os.path.join(marks, "geometry.txt")
        binary = s.reachable(shutil.which("flameshot"))
        env = "TMPDIR=%s QT_QPA_PLATFORM=wayland" % tmp
        self.daemon = s.spawn(["env"] + env.split() + [binary], log_name="flameshot",
                              as_session_user=True)
        def on_bus():
            if self.daemon.poll() is not None:
                raise RuntimeError("flameshot's daemon ended (code %s) before it reached the bus"
                                   % self.daemon.returncode)
            return "org.flameshot.Flameshot" in s.bus_names()
        try:
            poll("flameshot's daemon on the bus", on_bus, 90)
        except Failure:
            # Where it waits, for the next run to mend: its threads' stacks.
            stacks = subprocess.run(["gdb", "-batch", "-p", str(self.daemon.pid), "-ex",
                                     "thread apply all bt 30"], capture_output=True, text=True,
                                    timeout=120)
            log("flameshot's daemon is not on the bus; its threads:\n" + stacks.stdout[-20000:])
            raise
        self.command = "%s %s gui --accept-on-select --print-geometry > %s 2>&1" % (
            env, binary, self.out)
        self.unrested = {}
        self.aborted = 0

    def before(self):
        if self.daemon.poll() is not None:
            raise RuntimeError("flameshot's daemon ended")
        with open(self.out, "w"):
            pass
        os.chown(self.out, SESSION_UID, SESSION_UID)
        bind_key(self.s, exec_action(self.command))

    def close(self, watch):
        for attempt in range(10):
            if not shown(self.s, app_id=PEER_APP_ID):
                break
            if attempt % 2 == 0:
                self.s.key("Escape")
            else:
                self.s.run("swaymsg", '[app_id="^%s$"]' % PEER_APP_ID, "kill")
            poll_until(lambda: not shown(self.s, app_id=PEER_APP_ID), 2)
        else:
            raise RuntimeError("flameshot's window did not close")
        unrested(self.unrested, watch.back(5000), True, at_rest(self.daemon.pid))

    def marks(self, key_at, release_at):
        return {}

    def tell(self, key_at):
        pass


def unrested(counts, desktop_back, files_gone, still):
    """Counts what was not back to rest before the next try."""
    for what, fine in (("desktop not back", desktop_back), ("capture files left", files_gone),
                       ("CPU still busy", still)):
        if not fine:
            counts[what] = counts.get(what, 0) + 1


def poll_until(predicate, timeout):
    return desktop_bench.wait(predicate, timeout)


def drag_points(output):
    """A and B, in the layout: a drag of a fifth of the output, left of its middle."""
    a = (output.x + output.width * 3 // 10, output.y + output.height * 3 // 10)
    return a, (a[0] + output.width // 5, a[1] + output.height // 5)


class Watch:
    """The regions the bench looks at: the tried output's corner (the frozen picture), the
    toolbar's place beside the release, and the other outputs' corners (their curtains)."""

    def __init__(self, path, s, output, a, b):
        # The bottom left corner: away from the drag, the toolbar and the overlay's hint.
        def corner(o):
            return (o.width // 20, o.height * 8 // 10) + CORNER
        self.corner = Frames(path, s, output, corner(output))
        # The right half of where the placement puts the toolbar for a release at B (scale 1
        # here): beside and below the pointer, its corner 10 and 12 pixels off.
        x, y = b[0] - output.x + 10, b[1] - output.y + 12
        if x + TOOLBAR[0] > output.width or y + TOOLBAR[1] > output.height:
            raise RuntimeError("the toolbar's place is off the output; choose another drag")
        self.toolbar = Frames(path, s, output, (x + TOOLBAR[0] // 2, y + 6, TOOLBAR[0] // 2 - 12,
                                                TOOLBAR[1] - 12))
        # Its close button: the last on it, 41 pixels left of its right end (layout pixels).
        self.toolbar_close = (output.x + x + TOOLBAR[0] - 41, output.y + y + TOOLBAR[1] // 2)
        # Where the pointer rests outside every watched region: the drag's start.
        self.rest = a
        self.others = [Frames(path, s, o, corner(o)) for o in s.outputs() if o.name != output.name]

    def all(self):
        return [self.corner, self.toolbar] + self.others

    def toolbar_shown(self):
        self.toolbar.watch(lit=True, timeout_ms=300)
        return self.toolbar.found()["lit"] >= 0

    def not_back(self):
        names = ["the tried output's corner", "the toolbar's place"] + [
            "the corner of another output"] * len(self.others)
        return [name for name, w in zip(names, self.all()) if not w.back(100)] or ["nothing"]

    def back(self, timeout_ms):
        """Whether every region shows the desktop again within the time."""
        deadline = now_ms() + timeout_ms
        return all(w.back(max(1, int(deadline - now_ms()))) for w in self.all())

    def stop(self):
        for w in self.all():
            w.stop()


def press_key(s, keys):
    """Presses the key; returns the key's moment: when sway ran its binding, as its binding
    event tells, or when wtype returned, whichever the script heard first.

    wtype returns once sway has answered it, which on a busy machine can be over 100 ms after
    the press took effect: a D counted from there would be that much longer than the user's."""
    with keys.cv:
        before = len(keys.commands)

    def ran():
        return next((keys.heard_at[i] * 1000.0 for i in range(before, len(keys.commands))
                     if keys.commands[i] != BindingEvents.PROBE), None)
    returned = []

    def typing():
        s.key(KEY)
        with keys.cv:
            returned.append(now_ms())
            keys.cv.notify_all()
    typed = threading.Thread(target=typing, daemon=True)
    typed.start()
    with keys.cv:
        keys.cv.wait_for(lambda: ran() is not None or returned, 5)
        at = ran()
    if at is None and not returned:
        typed.join()
    # Both come after the press, each late by however long its reader waited for the CPU:
    # the earlier is the nearer.
    return min(t for t in [at] + returned if t is not None)


def attempt(s, output, side, watch, delay, a, b, keys, tell=False):
    """One try: the key, D ms later the drag; what the screen and the program answered.
    `tell`: the program's own lines are printed for every try, not only for a lost drag."""
    side.before()
    # flameshot shows its window on the focused output; the program's windows may have taken
    # the focus elsewhere.
    s.swaymsg("focus", "output", output.name)
    s.pointer_move(*a)
    watch.corner.watch()
    if side.toolbar:
        watch.toolbar.watch(lit=True)
    key_at = press_key(s, keys)
    sleep_until(key_at + delay)
    press_at = now_ms()
    s.pointer_press()
    for step in range(1, 11):
        sleep_until(press_at + 15 * step)
        s.pointer_move(round(a[0] + (b[0] - a[0]) * step / 10),
                       round(a[1] + (b[1] - a[1]) * step / 10))
    sleep_until(press_at + 165)
    s.pointer_release()
    release_at = now_ms()
    frozen = watch.corner.found(side.gave_up)
    seen, toolbar = side.after(watch, release_at)
    side.close(watch)
    result = {"frozen": frozen["frozen"] - key_at if frozen["frozen"] >= 0 else None,
              "toolbar": toolbar, "press": press_at - key_at, "seen": seen,
              "marks": side.marks(key_at, release_at),
              "result": outcome({"fell": 0}, seen, side.want(a, b))}
    if result["result"] != "honoured" or tell:
        log("%s D=%d %s: press %+.0f, release %+.0f ms after the key" % (
            side.name, delay, result["result"], press_at - key_at, release_at - key_at))
        side.tell(key_at)
    return result


def bench(args):
    random.seed(args.seed)
    artifacts = os.path.join(ROOT, "artifacts", "wayland-bench")
    os.makedirs(artifacts, exist_ok=True)
    os.chmod(artifacts, 0o755)  # sway's user reads the pattern there
    s = WaylandSession(artifacts, {"pointer": args.pointer}, log)
    loads = [os.getloadavg()]
    s.start()
    failed = True
    watch = None
    try:
        patterned_outputs(s)
        output = next(o for o in s.outputs() if o.name == args.output)
        s.swaymsg("focus", "output", output.name)
        a, b = drag_points(output)
        s.pointer_move(*a)
        sides = {"kivo": KivoSide(args, s, output)}
        if not args.no_peer and shutil.which("flameshot"):
            sides["peer"] = PeerSide(s)
        watch = Watch(args.frames, s, output, a, b)
        keys = BindingEvents(s)
        tries = run_tries(sides, args, loads, lambda side, delay, counted: attempt(
            s, output, side, watch, delay, a, b, keys, counted and args.tell))
        failed = False
        return {"output": output, "want": (b[0] - a[0], b[1] - a[1]), "tries": tries,
                "unrested": {who: side.unrested for who, side in sides.items()},
                "settings_back": sides["kivo"].settings_back,
                "aborted": sides["peer"].aborted if "peer" in sides else 0,
                "loads": loads + [os.getloadavg()]}
    finally:
        if watch:
            watch.stop()
        s.stop(failed=failed)


def ms_or(value):
    return "-" if value is None else "%.0f" % value


def values(rows, key):
    return [r[key] for r in rows if r[key] is not None]


def run_tries(sides, args, loads, attempt):
    """A first flow of each side, which builds its windows and pages and is not counted,
    then `args.tries` of each at every D, shuffled: {who: {D: [result]}}; the load average
    after each try goes to `loads`. `attempt(side, delay, counted)` gives a try's result."""
    for side in sides.values():
        attempt(side, 1500, False)
    plan = [(who, d) for who in sides for d in args.delays for _ in range(args.tries)]
    random.shuffle(plan)
    tries = {who: {} for who in sides}
    for n, (who, delay) in enumerate(plan, 1):
        result = attempt(sides[who], delay, True)
        tries[who].setdefault(delay, []).append(result)
        log("%d/%d %s D=%d: %s, frozen %s ms, toolbar %s ms" % (
            n, len(plan), who, delay, result["result"], ms_or(result["frozen"]),
            ms_or(result["toolbar"])))
        loads.append(os.getloadavg())
    return tries


def report(r, args):
    o = r["output"]
    print_heading("headless sway, %s %dx%d at scale %g: drag %dx%d (logical)" % (
        o.name, o.pixel_width, o.pixel_height, o.scale, r["want"][0], r["want"][1]), r, args)
    print_tries(r, args, "", lambda rows: ms(median(values(rows, "frozen"))))
    if r["settings_back"]:
        print("the settings window came back (a capture failed) before %d of the program's "
              "tries" % r["settings_back"])
    if r["aborted"]:
        print("flameshot's gui ended at once (\"Screenshot aborted\", no portal call) in %d of "
              "its tries" % r["aborted"])
    print_unrested(r)


def print_heading(where, r, args):
    one_minute = [load[0] for load in r["loads"]]
    print("== %s, %d tries a D, shuffled%s; load average (1 min) %.1f to %.1f, mean %.1f" % (
        where, args.tries, " with flameshot's" if r["tries"].get("peer") else "",
        min(one_minute), max(one_minute), sum(one_minute) / len(one_minute)))


def print_tries(r, args, frozen_heading, frozen):
    """The table per D, the medians over every D, the targets and the program's own lines;
    `frozen` gives a key->frozen cell for some tries."""
    ours, theirs = r["tries"]["kivo"], r["tries"].get("peer", {})
    print("| D ms | kivo-rulo honoured | selection seen | release->toolbar median ms "
          "| key->frozen median ms%s | flameshot honoured | flameshot key->frozen median ms%s "
          "| targets (drags, toolbar, frozen) |" % (frozen_heading, frozen_heading))
    print("|---|---|---|---|---|---|---|---|")
    for delay in args.delays:
        rows, peer = ours.get(delay, []), theirs.get(delay, [])
        print("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            delay, describe_rows(rows), sizes_seen([(None, None, x["seen"]) for x in rows]),
            ms(median(values(rows, "toolbar"))), frozen(rows),
            describe_rows(peer) if peer else "-", frozen(peer) if peer else "-",
            ", ".join(targets(rows, peer))))
    all_ours = [x for rows in ours.values() for x in rows]
    all_theirs = [x for rows in theirs.values() for x in rows]
    toolbar = median(values(all_ours, "toolbar"))
    mine, peer_frozen = median(values(all_ours, "frozen")), median(values(all_theirs, "frozen"))
    print("medians over every D: release->toolbar %s ms (%d toolbars); key->first frozen pixel "
          "kivo-rulo %s ms (%d of %d seen), flameshot %s ms (%d of %d seen); ratio %s" % (
              ms(toolbar), len(values(all_ours, "toolbar")), ms(mine),
              len(values(all_ours, "frozen")), len(all_ours), ms(peer_frozen),
              len(values(all_theirs, "frozen")), len(all_theirs),
              "%.2f" % (mine / peer_frozen) if all_theirs and peer_frozen > 0 else "-"))
    every = all(x["result"] == "honoured" for x in all_ours if x["press"] >= 20)
    print("targets: every drag begun >= 20 ms after the key honoured exactly: %s; "
          "release->toolbar median <= 100 ms: %s; key->first frozen pixel no slower than "
          "flameshot's: %s" % (
              "met" if every else "MISSED",
              "met" if toolbar <= 100 else "MISSED",
              "-" if not all_theirs else
              "none of flameshot's seen" if not values(all_theirs, "frozen") else
              "met" if mine <= peer_frozen else "MISSED"))
    for label, names in (("after the key", AFTER_KEY), ("after the release", AFTER_RELEASE)):
        found = [(name, [x["marks"][name] for x in all_ours if name in x["marks"]])
                 for name in names]
        print("  the program's own lines %s (median ms, tries): %s" % (label, ", ".join(
            "%s %s (%d)" % (name, ms(median(v)), len(v)) for name, v in found if v) or "none"))


def print_unrested(r):
    for who, counts in r["unrested"].items():
        if counts:
            print("not at rest before the next try, %s: %s" % (
                "kivo-rulo" if who == "kivo" else "flameshot",
                ", ".join("%s %d" % kv for kv in sorted(counts.items()))))


def targets(rows, peer):
    """Each target for these tries: met, MISSED, or "-" where it cannot be told."""
    drags = all(x["result"] == "honoured" for x in rows if x["press"] >= 20)
    toolbar = median(values(rows, "toolbar"))
    frozen, peer_frozen = median(values(rows, "frozen")), median(values(peer, "frozen"))
    def known(v):
        return v == v  # the median of nothing is NaN
    return ["met" if drags else "MISSED",
            "-" if not known(toolbar) else "met" if toolbar <= 100 else "MISSED",
            "-" if not (known(frozen) and known(peer_frozen)) else
            "met" if frozen <= peer_frozen else "MISSED"]


def describe_rows(rows):
    return describe([(None, x["result"], None) for x in rows])


PRIVATE_TMP = "KIVO_BENCH_PRIVATE_TMP"


def private_tmp():
    """Runs this script again in a mount namespace of its own whose /tmp is a new tmpfs: the
    wlr portal writes every screenshot to /tmp/out.png, and this session (sway, its portal, the
    program and flameshot all start from here) must neither race another session's portal nor
    break it. And in an IPC namespace of its own: flameshot's single-instance guard is System V
    shared memory keyed by a file's inode in TMPDIR, which a new tmpfs numbers alike in every
    run, and a daemon ended by an earlier session's end leaves its block behind: a later daemon
    that finds it takes itself for a second instance and ends at once, never on the bus."""
    if os.environ.get(PRIVATE_TMP) == "1":
        return
    env = dict(os.environ, **{PRIVATE_TMP: "1"})
    script = 'mount -t tmpfs -o mode=1777 kivo-bench-tmp /tmp && exec "$@"'
    os.execvpe("unshare", ["unshare", "--mount", "--ipc", "--propagation", "private", "--", "sh",
                           "-c", script, "sh", sys.executable] + sys.argv, env)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--pointer", required=True, help="kivo-e2e-wl-pointer")
    parser.add_argument("--frames", required=True, help="kivo-bench-wl-frames")
    parser.add_argument("--tries", type=int, default=6, help="tries for each D and program")
    parser.add_argument("--delays", default="20,50,100,200,400,800",
                        help="ms between the key and the press")
    parser.add_argument("--output", default="HEADLESS-1", help="the output the tries are on")
    parser.add_argument("--no-peer", action="store_true", help="skip flameshot")
    parser.add_argument("--seed", type=int, help="for the shuffle")
    parser.add_argument("--tell", action="store_true",
                        help="print the program's own lines of every try, not only of a lost drag")
    parser.add_argument("--shared-tmp", action="store_true",
                        help="keep the machine's /tmp (no other Wayland session may run)")
    args = parser.parse_args()
    args.delays = [int(v) for v in args.delays.split(",")]
    if not args.shared_tmp:
        private_tmp()
    # Ended from outside, the session still goes down whole.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print("program %s; load average %s at the start" % (
        args.program, " ".join("%.1f" % v for v in os.getloadavg())), flush=True)
    report(bench(args), args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
