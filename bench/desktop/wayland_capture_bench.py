#!/usr/bin/env python3
"""Hold → frozen picture on headless sway, per capture route: wlroots' screencopy (each
output's own copy) against the Screenshot portal (the whole desktop, cut into outputs).

It drives kivo-wl-curtain-probe (the program's curtains, hold and capture) with the
program's timing lines (KIVO_TRACE_TIMING=1) on the session of tests/e2e_wayland, two
outputs at scales 1 and 2, and reads per capture:
  * capture: the time the pixels of every output took (the "capture" span, its route),
    and of that screencopy's parts: finding the outputs on a connection of its own
    ("screencopy-outputs"), waiting for the compositor's copies ("screencopy-frames"),
    reading the buffers into RGBA ("screencopy-read");
  * hold → pictures: from the curtains' going up ("input-held") to every curtain's picture
    being painted in ("curtain-pictures"), what a user pressing the key waits for.

Usage: wayland_capture_bench.py --probe PATH --pointer PATH [--runs N] [--artifacts DIR]
"""

import argparse
import os
import re
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e_wayland"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "wayland"))
import wayland_session  # noqa: E402
from harness_e2e import Probe  # noqa: E402
from curtain_e2e import patterned_outputs  # noqa: E402

TIMING = re.compile(r"kivo-timing (\S+)(?: ms=([\d.]+))? at=([\d.]+)(?: (.*))?")
ROUTES = (("screencopy", []), ("portal", ["--screencopy-ms", "0"]))


def timing_lines(path):
    found = []
    with open(path, errors="replace") as f:
        for line in f:
            m = TIMING.search(line)
            if m:
                found.append((m.group(1), float(m.group(2) or "nan"), float(m.group(3)),
                              m.group(4) or ""))
    return found


SCREENCOPY_PARTS = ("screencopy-outputs", "screencopy-frames", "screencopy-read")


def measure(lines):
    """For each capture in the lines: its "capture" ms, hold → pictures ms, route, and the
    ms of each of screencopy's parts it went through."""
    out = []
    held = capture = None
    parts = {}
    for name, ms, at, note in lines:
        if name == "input-held":
            held, capture, parts = at, None, {}
        elif name in SCREENCOPY_PARTS:
            parts[name] = ms
        elif name == "capture":
            capture = (ms, note.split()[0].removeprefix("route="))
        elif name == "curtain-pictures" and held is not None and capture:
            out.append((capture[0], at - held, capture[1], parts))
            held = capture = None
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--artifacts", default=os.path.join(HERE, "..", "..", "artifacts",
                                                           "bench-wayland-capture"))
    args = parser.parse_args()
    results = {}

    def stages(s):
        first, second = patterned_outputs(s)
        s.env["KIVO_TRACE_TIMING"] = "1"
        s.pointer_move(second.x + 100, second.y + 50)
        picture = os.path.join(s.artifacts, "chosen.png")
        for route, options in ROUTES:
            name = "probe-" + route
            probe = Probe(s, args.probe, options + [picture], log_name=name,
                          refused="failed", timeout=30)
            for run in range(args.runs):
                if run:
                    probe.tell("again")
                probe.expect("the hold", lambda l: l == "held 2")
                probe.expect("the choice", lambda l: l.startswith("chosen"))
                probe.tell("lower")
                probe.expect("the lowering", lambda l: l == "lowered")
            probe.quit()
            results[route] = measure(timing_lines(os.path.join(s.logs, name + ".log")))

    code = wayland_session.run_test(args.artifacts, {"pointer": args.pointer}, stages, 600)
    if code:
        return code
    print("| route | captures | capture ms (median, min–max) | of it: outputs, copies, "
          "reading ms (medians) | hold → pictures ms (median) |")
    print("|---|---|---|---|---|")
    for route, _ in ROUTES:
        got = results.get(route, [])
        taken = [r for r in got if r[2] == route]
        caps = [r[0] for r in taken]
        if not caps:
            print("| %s | 0 of %d | – | – | – |" % (route, len(got)))
            continue
        parts = []
        for part in SCREENCOPY_PARTS:
            values = [r[3][part] for r in taken if part in r[3]]
            parts.append("%.1f" % statistics.median(values) if values else "–")
        print("| %s | %d | %.1f (%.1f–%.1f) | %s | %.1f |" % (
            route, len(caps), statistics.median(caps), min(caps), max(caps), ", ".join(parts),
            statistics.median(r[1] for r in taken)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
