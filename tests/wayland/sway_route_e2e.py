#!/usr/bin/env python3
"""The shortcut's sway route on headless sway: the program's bindsym for the session runs
its forwarding command (through a path with a space and a quote in it) when Ctrl+Shift+1
is pressed, and is gone once the program gives the shortcut up."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_wayland"))
from wayland_session import check, poll, run_test  # noqa: E402

SWAY_ROUTE = 3  # ShortcutRoute::kSwayIpc


def stages(s, driver_path):
    marks = os.path.join(s.root, "marks")
    os.makedirs(marks, exist_ok=True)
    os.chmod(marks, 0o777)  # the bindings' commands run as sway's user
    fired = os.path.join(marks, "fired")
    later = os.path.join(marks, "later")
    stand_in = os.path.join(s.root, "it's kivo-rulo")
    with open(stand_in, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" > %s\n' % fired)
    program = s.reachable(stand_in)

    driver = s.spawn([driver_path, program], log_name="driver", stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE)
    said = driver.stdout.readline().decode().strip()
    check(said == "route %d" % SWAY_ROUTE, "the driver took another route: %r" % said)

    s.key("ctrl+shift+1")
    text = poll("the binding's command", lambda: os.path.exists(fired) and open(fired).read(), 30)
    check(text == "--capture\n", "the binding ran with %r" % text)

    driver.stdin.write(b"\n")
    driver.stdin.flush()
    said = driver.stdout.readline().decode().strip()
    check(said == "given up", "the driver said %r" % said)
    check(driver.wait(timeout=30) == 0, "the driver failed")

    # Keys arrive in order: once a later key's binding has run, the first key had its turn.
    os.remove(fired)
    s.swaymsg("bindsym ctrl+shift+2 exec touch %s" % later)
    s.key("ctrl+shift+1")
    s.key("ctrl+shift+2")
    poll("the later key's binding", lambda: os.path.exists(later), 30)
    check(not os.path.exists(fired), "the binding outlived the program's shortcut")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return run_test(args.artifacts, {"pointer": args.pointer},
                    lambda s: stages(s, args.driver), 240)


if __name__ == "__main__":
    sys.exit(main())
