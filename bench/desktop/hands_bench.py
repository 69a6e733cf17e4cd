#!/usr/bin/env python3
"""Fast hands: does kivo-rulo take a drag made right after its key? (a benchmark, not a test)

Seen from outside the program only, under Xvfb. Per try, kivo-bench-hands-probe puts the pointer
at A, sends Ctrl+Shift+1 through XTest, waits D ms, then makes a quick drag: a press at A, ten
moves 15 ms apart, the release at B. The drag is honoured when the program's selection file (the
newest selection-*.png in its cache's captures folder, a cache of its own each run) is exactly
B-A in size. Not honoured, it was
  * fell through: the press went to the window below (the probe's catcher, an invisible window
    under every other one that counts the presses it gets);
  * lost: neither the program nor the window below took it: the overlay came up and waited,
    viewable for --settle ms after the release while the program's processes rested (or for
    five times as long while they worked);
  * wrong WxH: a selection of another size.
Release -> toolbar is the time from the XTest release to the toolbar window (WM_NAME "Kivo Rulo")
being viewable. Between tries the flow is closed (the toolbar's close button, or Esc on the
overlay) and the program left to come to rest: no capture files, no window of the flow, and
its processes' CPU time still for a quarter of a second.

flameshot runs in the same session, its tries shuffled in with the program's: a private copy of
its binary (its daemon is one per user and binary path) with a private configuration; each try
starts `flameshot gui --accept-on-select --print-geometry` in place of the key, and the drag is
honoured when the printed size is B-A, or B-A+1 in both directions: flameshot's rectangle holds
the pixel of the release too.

D = 20, 50, 100, 200, 400 and 800 ms, 8 tries each by default, at 1920x1080 and 3840x2160, on
bare X and under openbox + picom (picom with its xrender backend: Xvfb has no GL). Prints a
table per size and desktop, with the load average, and beside it the program's own timing lines
(KIVO_TRACE_TIMING) of the same tries. Targets: every drag honoured at every D, on both desktops
and at both sizes; release -> toolbar at most 100 ms (median) at each D; the overlay first
drawn at most 300 ms after the key (median; a target for 3840x2160 above all).

Usage: hands_bench.py --program build/release/src/platform/gtk/kivo-rulo \\
         --probe build/release/bench/desktop/kivo-bench-hands-probe \\
         --paint build/release/bench/desktop/kivo-bench-paint \\
         [--tries 8] [--delays 20,50,...] [--sizes ...] [--desktops bare,openbox] [--no-peer]
Set up once with bench/desktop/setup.sh (flameshot, openbox, picom). Standard library only.
"""

import argparse
import glob
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import desktop_bench
from desktop_bench import (Flameshot, Kivo, close_settings, descendants, end_session, median,
                           start_session, visible_windows, wait)

TOOLBAR_TITLE = "Kivo Rulo"
OVERLAY_TITLE = "Kivo Rulo Capture"
PEER_CLASS = "flameshot"
ANSWER = re.compile(r"(\w+)=(-?[\d.]+(?:,-?\d+,-?\d+,-?\d+)?)")
# `--print-geometry` gives "W H X Y" in some versions and "WxH+X+Y" in others.
GEOMETRY = re.compile(r"^\s*(\d+)(?:x|\s+)(\d+)(?:\+|\s+)-?\d+(?:\+|\s+)-?\d+\s*$", re.M)


class HandsProbe:
    """kivo-bench-hands-probe, alive for a session: its catcher stays under every window."""

    def __init__(self, args, env):
        self.process = subprocess.Popen(
            [args.probe, TOOLBAR_TITLE, OVERLAY_TITLE, PEER_CLASS, str(args.settle),
             str(args.timeout)], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != "ready":
            raise RuntimeError("the probe did not start")

    def ask(self, *words):
        self.process.stdin.write(" ".join(str(w) for w in words) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        values = dict(ANSWER.findall(answer))
        if not values:
            raise RuntimeError("the probe answered %r" % answer)
        return {k: (float(v) if "," not in v else tuple(int(c) for c in v.split(",")))
                for k, v in values.items()}

    def drag(self, mode, delay, a, b, busy, extra=()):
        """A try; `busy` is the process whose work keeps the probe waiting for an answer."""
        return self.ask(mode, delay, *a, *b, busy, *extra)

    def click_last(self, x, y, w):
        """Clicks the rightmost mark on that row of the screen; False if there is none."""
        return self.ask("click-last", x, y, w)["clicked"] >= 0

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


def png_size(path):
    """(width, height) from a PNG file's header, or None while it is not written yet."""
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError:
        return None
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def family_ticks(pid):
    """CPU clock ticks (user + system) of a process and everything it started."""
    total = 0
    for p in [pid] + descendants(pid):
        ticks = desktop_bench.process_ticks(p)
        total += ticks or 0
    return total


def at_rest(pid, timeout=5.0, window=0.25):
    """Waits until the processes used at most a tick of CPU time over `window` seconds;
    False if they did not within `timeout`."""
    deadline = time.monotonic() + timeout
    before = family_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(window)
        now = family_ticks(pid)
        if now - before <= 1:
            return True
        before = now
    return False


class KivoHands:
    """The program's side of a try: its selection files and the way back to rest."""

    def __init__(self, args, env, home):
        self.env = env
        self.tell = args.tell
        self.kivo = Kivo(args, env, home)
        self.captures = os.path.join(env["XDG_CACHE_HOME"], "com.kivo.rulo", "captures")
        # A drag on the settings window would be neither the program's capture nor the window
        # below: it goes, as after a start the user would close it.
        close_settings(env)
        self.unrested = 0

    def selections(self):
        return set(glob.glob(os.path.join(self.captures, "selection-*.png")))

    def attempt(self, probe, delay, a, b):
        before = self.selections()
        self.kivo.timing.new_lines()
        answer = probe.drag("key", delay, a, b, self.kivo.process.pid)
        seen = None
        if answer["result"] >= 0:
            # The one selection file of this try, once its header is written.
            sizes = []
            wait(lambda: sizes.append(next(filter(None, map(png_size, self.selections() - before)),
                                           None)) or sizes[-1], 5)
            seen = sizes[-1] or "no file"
        self.close(probe, answer)
        lines = self.kivo.timing.new_lines()
        answer["marks"] = program_marks(lines, answer)
        if self.tell:
            key = answer["key_at"]
            print("  try D=%d, release at %d ms: %s" % (
                delay, answer["release"], lines_after(lines, key, since_key=True)), flush=True)
        return answer, seen

    def close(self, probe, answer):
        for attempt in range(10):
            toolbars = visible_windows(self.env, TOOLBAR_TITLE)
            overlays = visible_windows(self.env, OVERLAY_TITLE)
            if toolbars:
                x, y, w, h = answer["window"] if answer["result"] >= 0 else \
                    window_geometry(self.env, toolbars[0])
                # The close button is the last mark on the toolbar's middle row; there is none
                # while the page is still to paint.
                if not probe.click_last(x, y + h // 2, w):
                    time.sleep(0.1)
                    continue
            elif overlays:
                # A right click cancels wherever the focus is; Esc needs the overlay focused.
                subprocess.run(["xdotool", "click", "3"] if attempt % 2 == 0 else
                               ["xdotool", "windowfocus", "--sync", overlays[0], "key", "Escape"],
                               env=self.env)
            elif wait(lambda: visible_windows(self.env, OVERLAY_TITLE), 3):
                continue  # it was on its way still (a lost drag given up on early)
            if wait(lambda: not visible_windows(self.env, TOOLBAR_TITLE)
                    and not visible_windows(self.env, OVERLAY_TITLE), 3):
                break
        else:
            shot = os.path.join(tempfile.gettempdir(), "kivo-hands-unclosed.png")
            subprocess.run(["import", "-window", "root", shot], env=self.env)
            raise RuntimeError("the capture flow did not close: toolbar %s, overlay %s; the "
                               "screen is in %s" % (visible_windows(self.env, TOOLBAR_TITLE),
                                                     visible_windows(self.env, OVERLAY_TITLE), shot))
        if not (wait(lambda: not os.path.isdir(self.captures) or not os.listdir(self.captures), 10)
                and at_rest(self.kivo.process.pid)):
            self.unrested += 1

    def stop(self):
        self.kivo.stop()


# The program's own timing lines (KIVO_TRACE_TIMING) the tables' notes give: up to the overlay
# after the key, up to the painted toolbar after the release.
AFTER_KEY = ("shortcut-pressed", "curtain-up", "window-mapped overlay", "page-frame-in",
             "window-revealed overlay", "window-drawn overlay")
AFTER_RELEASE = ("curtain-down", "window-show toolbar", "window-mapped toolbar",
                 "window-drawn toolbar")


def lines_after(events, key_at, since_key=False):
    """The program's timing lines as "name (note) ms", each in ms after the key (only those
    from the key on with `since_key`)."""
    return ", ".join("%s%s %+.0f" % (name, " (%s)" % note if note else "", at - key_at)
                     for name, _, at, note in events if not since_key or at >= key_at)


def program_marks(events, answer, after_key=AFTER_KEY, after_release=AFTER_RELEASE):
    """{mark: ms} of a try: the first line of each mark of `after_key` after the key, and of
    `after_release` after the release, on the probe's clock (both CLOCK_MONOTONIC)."""
    key = answer["key_at"]
    release = key + answer["release"]
    marks = {}
    for name, _, at, note in events:
        mark = name + (" " + note.split()[0] if name.startswith("window-") and note else "")
        since = key if mark in after_key else release if mark in after_release else None
        if since is not None and at >= since and mark not in marks:
            marks[mark] = at - since
    return marks


def window_geometry(env, window):
    """(x, y, width, height) of a window on the screen; zeros once it has gone."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=env,
                         capture_output=True, text=True).stdout
    values = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return tuple(int(values.get(k, 0)) for k in ("X", "Y", "WIDTH", "HEIGHT"))


class PeerHands:
    """flameshot's side: a private copy of its binary, its daemon started from the copy."""

    def __init__(self, env, home):
        self.binary = os.path.join(home, "peer", "flameshot")
        os.makedirs(os.path.dirname(self.binary))
        shutil.copy2(shutil.which("flameshot"), self.binary)
        self.peer = Flameshot(env, home, self.binary)
        self.out = os.path.join(home, "peer", "geometry.txt")
        self.unrested = 0

    def attempt(self, probe, delay, a, b):
        answer = probe.drag("run", delay, a, b, self.peer.daemon.pid, [
            self.out, "--", self.binary, "gui", "--accept-on-select", "--print-geometry"])
        with open(self.out, errors="replace") as f:
            printed = GEOMETRY.search(f.read())
        seen = (int(printed.group(1)), int(printed.group(2))) if printed else None
        self.close()
        return answer, seen

    def close(self):
        # Without a window manager its overlay gets no focus by itself.
        for _ in range(10):
            windows = visible_windows(self.peer.env, PEER_CLASS, by="class")
            if not windows:
                break
            for window in windows:
                subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.peer.env)
                subprocess.run(["xdotool", "key", "Escape"], env=self.peer.env)
            wait(lambda: not visible_windows(self.peer.env, PEER_CLASS, by="class"), 1)
        else:
            raise RuntimeError("flameshot's overlay did not close")
        if not at_rest(self.peer.daemon.pid):
            self.unrested += 1

    def stop(self):
        self.peer.stop()


def start_desktop(args, env, desktop, home):
    """openbox and picom on the session's server (nothing for bare X); their processes."""
    if desktop == "bare":
        return []
    started = [subprocess.Popen(["openbox", "--sm-disable"], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    if not wait(lambda: "window id" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
            text=True).stdout, 10):
        raise RuntimeError("openbox did not start")
    log = os.path.join(home, "picom.txt")
    started.append(subprocess.Popen(["picom", "--backend", "xrender"], env=env,
                                    stdout=subprocess.DEVNULL, stderr=open(log, "wb")))
    # A compositing manager holds the screen's _NET_WM_CM_S0 selection once it composites.
    if not wait(lambda: started[-1].poll() is not None or subprocess.run(
            [args.probe, "--composited"], env=env).returncode == 0, 10) \
            or started[-1].poll() is not None:
        raise RuntimeError("picom did not start (see %s)" % log)
    return started


def stop_all(processes):
    for process in reversed(processes):
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def drag_points(size):
    """A and B: a drag of about a fifth of the screen, left of the middle, away from the
    overlay's hint (top centre)."""
    width, height = (int(v) for v in size.split("x"))
    a = (width * 3 // 10, height * 4 // 10)
    return a, (a[0] + width // 5, a[1] + height // 5)


def outcome(answer, seen, want):
    if seen in want:
        return "honoured"
    if seen is not None:
        return "wrong %s" % ("x".join(map(str, seen)) if isinstance(seen, tuple) else seen)
    if answer["fell"] > 0:
        return "fell through"
    return "lost"


def bench_session(args, size, desktop):
    home, env, server, _ = start_session(args, size)
    extra, probe, kivo, peer = [], None, None, None
    a, b = drag_points(size)
    want = (b[0] - a[0], b[1] - a[1])
    tries = {"kivo": {}, "peer": {}}
    try:
        extra = start_desktop(args, env, desktop, home)
        probe = HandsProbe(args, env)
        kivo = KivoHands(args, env, home)
        sides = {"kivo": kivo}
        if shutil.which("flameshot") and not args.no_peer:
            peer = PeerHands(env, home)
            sides["peer"] = peer
        # A first flow of each builds its windows and pages; it is not counted.
        for side in sides.values():
            side.attempt(probe, 1500, a, b)
        plan = [(who, d) for who in sides for d in args.delays for _ in range(args.tries)]
        random.shuffle(plan)
        for who, delay in plan:
            answer, seen = sides[who].attempt(probe, delay, a, b)
            # flameshot's rectangle holds the release's pixel too: B-A+1 across and down.
            exact = [want] if who == "kivo" else [want, (want[0] + 1, want[1] + 1)]
            tries[who].setdefault(delay, []).append((answer, outcome(answer, seen, exact), seen))
    finally:
        if probe:
            probe.stop()
        if kivo:
            kivo.stop()
        stop_all(extra)
        end_session(peer.peer if peer else None, None, server, home)
    return {"size": size, "desktop": desktop, "want": want, "tries": tries,
            "unrested": (kivo.unrested, peer.unrested if peer else 0)}


def count(rows, what):
    return sum(1 for _, result, _ in rows if result == what)


def describe(rows):
    """'n/N' and what became of the rest."""
    honoured = count(rows, "honoured")
    others = {}
    for _, result, _ in rows:
        if result != "honoured":
            others[result] = others.get(result, 0) + 1
    rest = ", ".join("%s %d" % kv for kv in sorted(others.items()))
    return "%d/%d%s" % (honoured, len(rows), " (" + rest + ")" if rest else "")


def sizes_seen(rows):
    seen = {}
    for _, _, size in rows:
        label = "x".join(map(str, size)) if isinstance(size, tuple) else (size or "none")
        seen[label] = seen.get(label, 0) + 1
    return " ".join("%s*%d" % kv for kv in sorted(seen.items()))


def ms(value):
    return "%.0f" % value if value == value else "-"


def report(r, args):
    ours, theirs = r["tries"]["kivo"], r["tries"]["peer"]
    print("== %s, %s: drag %dx%d, %d tries a D, shuffled%s (load average %s)" % (
        r["size"], "bare X" if r["desktop"] == "bare" else "openbox + picom",
        r["want"][0], r["want"][1], args.tries, " with flameshot's" if theirs else "",
        " ".join("%.1f" % v for v in os.getloadavg())))
    print("| D ms | kivo-rulo honoured | selection seen | release->toolbar median ms "
          "| key->overlay drawn median ms | flameshot honoured |")
    print("|---|---|---|---|---|---|")
    toolbar_all, hold_all, peer_hold_all, peer_done_all = [], [], [], []
    for delay in args.delays:
        rows = ours.get(delay, [])
        toolbar = [a["result"] for a, _, _ in rows if a["result"] >= 0]
        toolbar_all += toolbar
        hold_all += [a["hold"] for a, _, _ in rows if a["hold"] >= 0]
        peer_rows = theirs.get(delay, [])
        peer_hold_all += [a["hold"] for a, _, _ in peer_rows if a["hold"] >= 0]
        peer_done_all += [a["result"] for a, result, _ in peer_rows if result == "honoured"]
        drawn = [a["marks"]["window-drawn overlay"] for a, _, _ in rows
                 if "window-drawn overlay" in a.get("marks", {})]
        print("| %d | %s | %s | %s | %s | %s |" % (
            delay, describe(rows), sizes_seen(rows), ms(median(toolbar)), ms(median(drawn)),
            describe(peer_rows) if peer_rows else "-"))
    print("medians: release->toolbar %s ms (%d toolbars); key->overlay window viewable: "
          "kivo-rulo %s ms, flameshot %s ms; flameshot release->printed %s ms" % (
              ms(median(toolbar_all)), len(toolbar_all), ms(median(hold_all)),
              ms(median(peer_hold_all)), ms(median(peer_done_all))))
    every = all(count(rows, "honoured") == len(rows) for rows in ours.values())
    # A pooled median hides the D whose releases wait (those that come while the overlay's page
    # paints its first frame): the target holds for each D on its own.
    slow = [delay for delay in args.delays
            if not median([a["result"] for a, _, _ in ours.get(delay, [])
                           if a["result"] >= 0]) <= 100]
    drawn = median([a["marks"]["window-drawn overlay"] for rows in ours.values()
                    for a, _, _ in rows if "window-drawn overlay" in a.get("marks", {})])
    print("targets: every drag honoured at every D: %s; release->toolbar median <= 100 ms at "
          "every D: %s; overlay first drawn <= 300 ms after the key (median %s ms): %s" % (
              "met" if every else "MISSED",
              "met" if not slow else "MISSED at D = %s" % ", ".join(map(str, slow)),
              ms(drawn), "met" if drawn <= 300 else "MISSED"))
    for label, names in (("after the key", AFTER_KEY), ("after the release", AFTER_RELEASE)):
        found = [(name, [a["marks"][name] for rows in ours.values() for a, _, _ in rows
                         if name in a.get("marks", {})]) for name in names]
        print("  the program's own lines %s (median ms, tries): %s" % (label, ", ".join(
            "%s %s (%d)" % (name, ms(median(values)), len(values))
            for name, values in found if values) or "none"))
    unrested = r["unrested"]
    if any(unrested):
        print("not at rest before the next try: kivo-rulo %d, flameshot %d" % unrested)
    print()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True, help="kivo-bench-hands-probe")
    parser.add_argument("--paint", required=True)
    parser.add_argument("--tries", type=int, default=8, help="tries for each D and program")
    parser.add_argument("--delays", default="20,50,100,200,400,800",
                        help="ms between the key and the press")
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--desktops", default="bare,openbox",
                        help="bare (Xvfb alone) and/or openbox (openbox + picom)")
    parser.add_argument("--no-peer", action="store_true", help="skip flameshot")
    parser.add_argument("--settle", type=int, default=1000,
                        help="ms an overlay may wait after the release before the drag counts "
                             "as not taken")
    parser.add_argument("--timeout", type=int, default=15000,
                        help="ms after the release to wait for an answer at most")
    parser.add_argument("--seed", type=int, help="for the shuffle")
    parser.add_argument("--tell", action="store_true",
                        help="print the program's own lines of every try (ms after the key)")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.inner:
        # A session bus of its own for the program and flameshot's daemon, in a home of its
        # own: what the bus starts (the keyring the program asks for) keeps its files there.
        home = tempfile.mkdtemp(prefix="kivo-hands-")
        try:
            return subprocess.call(["dbus-run-session", "--", sys.executable,
                                    os.path.abspath(__file__), "--inner"] + sys.argv[1:],
                                   env=desktop_bench.private_environment(home))
        finally:
            shutil.rmtree(home, ignore_errors=True)
    args.delays = [int(v) for v in args.delays.split(",")]
    random.seed(args.seed)
    print("program %s; load average %s at the start" % (
        args.program, " ".join("%.1f" % v for v in os.getloadavg())), flush=True)
    for desktop in args.desktops.split(","):
        for size in args.sizes.split(","):
            report(bench_session(args, size, desktop), args)
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
