#!/usr/bin/env python3
"""The shortcut's sway route on headless sway: the program binds Ctrl+Shift+1 for the session
to a nop that names it, and sway's binding event reaches it as a press and a release as soon
as the key is pressed (no program is started for it); once the program gives the shortcut
up, the key runs no binding at all."""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_wayland"))
from wayland_session import BindingEvents, check, poll, run_test  # noqa: E402

SWAY_ROUTE = 3  # ShortcutRoute::kSwayIpc
MARKER = "nop com.kivo.rulo shortcut"


def stages(s, driver_path):
    bindings = BindingEvents(s)
    driver = s.spawn([driver_path, "/usr/bin/kivo-rulo"], log_name="driver",
                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    said = driver.stdout.readline().decode().strip()
    check(said == "route %d" % SWAY_ROUTE, "the driver took another route: %r" % said)

    ran = len(bindings.ran_since(0))
    s.key("ctrl+shift+1")
    said = [driver.stdout.readline().decode().strip() for _ in range(2)]
    check(said == ["pressed", "released"], "the driver said %r" % said)
    # The driver and this test hear sway's event on connections of their own.
    poll("the key's binding event", lambda: bindings.ran_since(ran), 30, 0.05)
    check(bindings.ran_since(ran) == [MARKER], "the key ran %r" % bindings.ran_since(ran))

    driver.stdin.write(b"\n")
    driver.stdin.flush()
    said = driver.stdout.readline().decode().strip()
    check(said == "given up", "the driver said %r" % said)
    check(driver.wait(timeout=30) == 0, "the driver failed")

    # Keys arrive in order: once a later key's binding has run, the first key had its turn.
    ran = len(bindings.ran_since(0))
    s.swaymsg("bindsym ctrl+shift+2 nop kivo-e2e-later")
    s.key("ctrl+shift+1")
    s.key("ctrl+shift+2")
    poll("the later key's binding",
         lambda: "nop kivo-e2e-later" in bindings.ran_since(ran), 30, 0.05)
    check(bindings.ran_since(ran) == ["nop kivo-e2e-later"],
          "the binding outlived the program's shortcut: %r" % bindings.ran_since(ran))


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
