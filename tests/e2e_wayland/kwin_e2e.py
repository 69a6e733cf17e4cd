#!/usr/bin/env python3
"""Smoke test of the KWin session harness (kwin_session.py): KWin 5.27 headless with two
outputs, the probe client on the second, fake input's pointer and keys reaching it, and the
Screenshot portal (xdg-desktop-portal-kde) answering with a file of the whole desktop.

Usage: kwin_e2e.py --pointer PATH --probe PATH --artifacts DIR
"""

import os
import sys

import harness_e2e
from harness_e2e import Probe, log
from kwin_session import KWinSession
from wayland_session import check, png_size


def stages(s, args):
    outputs = s.outputs()
    check([(o.name, o.x, o.y, o.width, o.height, o.scale) for o in outputs]
          == [("Virtual-0", 0, 0, 1920, 1080, 1), ("Virtual-1", 1920, 0, 1920, 1080, 1)],
          "unexpected outputs: %s" % (outputs,))
    second = outputs[1]
    probe = Probe(s, s.reachable(args.probe), ["%d,%d" % (second.x + 10, second.y + 10)])
    ready = probe.expect("that it is up", lambda line: line.startswith("ready "), 60)
    check(ready == "ready 1 1920 1080", "the probe came up as %r" % ready)

    s.pointer_move(second.x + 201, second.y + 149)
    probe.expect("the pointer at 201, 149",
                 lambda line: line in ("motion 201.0 149.0", "enter 201.0 149.0"))
    s.pointer_press()
    probe.expect("the press", lambda line: line == "press 1 201.0 149.0")
    s.pointer_release()
    probe.expect("the release", lambda line: line == "release 1 201.0 149.0")
    log("fake input's pointer reaches the client")

    # The real keymap: Shift turns 1 into exclam.
    for combo, name in (("a", "key a"), ("ctrl+shift+1", "key ctrl+shift+exclam")):
        s.key(combo)
        probe.expect(name, lambda line, n=name: line == n)
    log("fake input's keys reach the client")

    probe.tell("screenshot 60")
    answer = probe.expect("the portal's answer", lambda line: line.startswith("screenshot"), 90)
    prefix = "screenshot file://" + os.path.join(s.home, "Pictures") + "/"
    check(answer.startswith(prefix) and answer.endswith(".png"),
          "the Screenshot portal answered %r" % answer)
    path = answer[len("screenshot file://"):]
    with open(path, "rb") as f:
        size = png_size(f.read(32))
    os.remove(path)
    _, _, width, height = s.layout()
    check(size == (width, height), "the portal's picture is %s, not the whole desktop %dx%d"
          % (size, width, height))
    log("the Screenshot portal gave the whole desktop, %dx%d" % size)
    probe.quit()


if __name__ == "__main__":
    sys.exit(harness_e2e.main(stages, KWinSession))
