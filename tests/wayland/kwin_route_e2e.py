#!/usr/bin/env python3
"""The shortcut's portal route on headless KWin 5.27: the shortcut offered in CreateSession
with KWin's form of the trigger is bound without a dialog, Ctrl+Shift+1 reaches the program
as the portal's Activated and Deactivated, and once the program gives the shortcut up the
keys reach it no more."""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_wayland"))
from kwin_session import KWinSession  # noqa: E402
from wayland_session import check, poll, run_test  # noqa: E402

PORTAL_ROUTE = 1  # ShortcutRoute::kPortal


def stages(s, driver_path):
    driver = s.spawn([s.reachable(driver_path), "/nonexistent/kivo-rulo"], log_name="driver",
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    lines = []
    reader = threading.Thread(
        target=lambda: [lines.append(line.decode().strip()) for line in driver.stdout],
        daemon=True)
    reader.start()
    said = poll("the driver's route", lambda: lines[:1], 60)[0]
    check(said == "route %d" % PORTAL_ROUTE, "the driver took another route: %r" % said)

    s.key("ctrl+shift+1")
    poll("the press and the release", lambda: lines[1:3] == ["pressed", "released"], 30)

    driver.stdin.write(b"\n")
    driver.stdin.flush()
    poll("the driver giving the shortcut up", lambda: "given up" in lines, 30)
    check(driver.wait(timeout=30) == 0, "the driver failed")
    check(lines == ["route %d" % PORTAL_ROUTE, "pressed", "released", "given up"],
          "the driver said %r" % lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return run_test(args.artifacts, {"pointer": args.pointer},
                    lambda s: stages(s, args.driver), 240, session_class=KWinSession)


if __name__ == "__main__":
    sys.exit(main())
