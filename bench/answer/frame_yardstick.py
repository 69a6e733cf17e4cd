#!/usr/bin/env python3
"""What one change a frame costs the web process in a bare web view (a yardstick).

Shows bench/answer/yardstick.html in kivo-bench-bare-web-view (the program's engine
set-up: software painting, no JIT) at the action panel's size under a private Xvfb, in
each of the modes asked for (text[,EVERY_MS,BYTES[,START_BYTES]]: one growing text node,
from that length; dot: the thinking marker's three dots as a CSS animation; dot-steps: the
same in 15 steps a cycle; dot-timer: stepped from a timer as the panel steps them; none),
and prints the web process's CPU over --seconds as a share of one core, with the load average.
What the panel's page costs for the same change (stream_bench.py) is measured against it.

Usage: bench/answer/frame_yardstick.py [--viewer build/release/bench/desktop/kivo-bench-bare-web-view]
       [--modes "text dot none"] [--seconds 15] [--rounds 2]
Standard library only; needs Xvfb.
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "bench", "desktop"))
from desktop_bench import descendants, process_name  # noqa: E402
from stream_bench import start_xvfb  # noqa: E402


def web_process_cpu_s(parent):
    """CPU seconds (user + system) of the web processes among parent's descendants."""
    total = None
    for pid in descendants(parent):
        if not process_name(pid).startswith("WebKitWebProces"):
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total = (total or 0) + (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return total


def measure(viewer, mode, seconds, env, size):
    page = os.path.join(HERE, "yardstick.html")
    uri_arg = "file://" + page + "#" + mode
    viewer_process = subprocess.Popen([viewer, "page", uri_arg, *size.split("x")], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 20
        while web_process_cpu_s(viewer_process.pid) is None and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(3)  # the page's load and first paint are not the change's cost
        start = web_process_cpu_s(viewer_process.pid)
        time.sleep(seconds)
        end = web_process_cpu_s(viewer_process.pid)
        if start is None or end is None:
            viewer_process.terminate()
            raise RuntimeError("no web process for %s: %s" % (
                mode, viewer_process.communicate()[1].decode(errors="replace")[-2000:]))
        return (end - start) / seconds
    finally:
        viewer_process.terminate()
        viewer_process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--viewer", default=os.path.join(
        ROOT, "build/release/bench/desktop/kivo-bench-bare-web-view"))
    parser.add_argument("--modes", default="text dot none",
                        help="the page's modes, space-separated (text,40,40: grow 40 bytes every 40 ms)")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--size", default="360x480", help="the window's size, WIDTHxHEIGHT")
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    env = dict(os.environ)
    xvfb = start_xvfb(env)
    try:
        print("load at start: %.1f" % os.getloadavg()[0])
        for round_number in range(args.rounds):
            for mode in args.modes.split():
                # A viewer whose display was lost (another server took its number) has no
                # web process to measure: it is tried again on a new server.
                for attempt in range(3):
                    try:
                        share = measure(args.viewer, mode, args.seconds, env, args.size)
                        break
                    except RuntimeError:
                        if attempt == 2:
                            raise
                        xvfb.terminate()
                        xvfb.wait()
                        xvfb = start_xvfb(env)
                print("round %d, %s: %.1f %% of a core, load %.1f"
                      % (round_number + 1, mode, share * 100, os.getloadavg()[0]))
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()
