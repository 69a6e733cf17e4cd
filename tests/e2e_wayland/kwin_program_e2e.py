#!/usr/bin/env python3
"""The real kivo-rulo program under headless KWin 5.27, two outputs side by side, the second
at scale 2.

The program, its keyring and the stand-in cloud run as the session's user; the session has
installed the program's desktop entry (its Exec the program's copy, KWin's screenshot
interface listed) where KWin looks, so KWin lets the program take each output's picture.
A probe client tiles each output with a known pattern: the screen's pictures, the test's
own through the same interface, are checked against it pixel for pixel. In the settings
window the program shows at its start the test signs in by password (the keys typed with
KWin's fake input), then closes it. Then each capture starts with Ctrl+Shift+1, pressed
with fake input and delivered through the GlobalShortcuts portal (xdg-desktop-portal-kde):

- with the pointer resting on the first output: that output shows the frozen picture under
  the tint and the second its desktop (a curtain went up on each, the one the pointer was
  on took the capture); the pixels came through KWin's interface; a drag, the toolbar where
  the placement puts it beside the release point; its copy button: the region's own pixels
  on the clipboard (read back with wl-paste);
- the same on the second output;
- "问 AI" on the second output: the action panel where the toolbar stood takes the question
  typed into it and grows by the stand-in cloud's answer. KWin's layer shell (version 3)
  gives a surface the keyboard exclusively or not at all: with the panel open, a click on
  the probe gives the probe the keys, and a click back into the panel gives them to the
  panel again (its Esc brings the toolbar back, whose close button ends the flow); then a
  click on the probe gives it the keys again;
- a capture ended by Esc: the desktop is back;
- the program started again from a copy that no entry names: KWin refuses it, the capture
  comes through the Screenshot portal instead, and its copy is again the region exactly.

Usage: kwin_program_e2e.py --program PATH --entry PATH --cloud PATH --pointer PATH
                           --probe PATH --shot PATH --artifacts DIR
"""

import argparse
import json
import os
import re
import shutil
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
import wayland_session  # noqa: E402
from wayland_session import check, poll  # noqa: E402
from desktop_session import png_picture  # noqa: E402
from curtain_e2e import pattern_png  # noqa: E402
from harness_e2e import Probe  # noqa: E402
from kwin_session import KWinSession  # noqa: E402
import program_e2e  # noqa: E402
from program_e2e import (COMPOSER_INPUT_UP, Program, ask_in_panel,  # noqa: E402
                         drag_on, leave_panel, settled_by, sign_in_by_password, toolbar_beside)

TEST_DEADLINE_SECS = 300
SETTINGS_TITLE = program_e2e.SETTINGS_TITLE
POINTER_REST = (640, 500)
PATTERN_SIZE = 64
NEAR_BLOCK = 8  # the dimmed picture is compared by the means of 8x8 blocks
QUESTION = "what is in this capture"  # what fake input's keys can type
PROBE_SPOT = (100, 450)  # a point of each output, left of where the program's windows go


def log(*parts):
    print("e2e-kwin-program:", *parts, flush=True)


def tiled_pattern(pattern, width, height):
    """The raw RGB rows of the pattern tiled from the corner over width x height."""
    p = pattern.box[2]
    rows = []
    for y in range(height):
        row = pattern.raw[(y % p) * p * 3:(y % p + 1) * p * 3]
        rows.append((row * (width // p + 1))[:width * 3])
    return b"".join(rows)


def client_rect(s, caption):
    """The logical rectangle of the window's own surface (inside KWin's frame), or None."""
    lines = s.kwin_script("""
        for (const w of workspace.clientList()) {
            if (w.caption == %s) {
                const g = w.bufferGeometry;
                say(JSON.stringify([g.x, g.y, g.width, g.height]));
            }
        }""" % json.dumps(caption))
    return tuple(round(v) for v in json.loads(lines[0])) if lines else None


def sign_in(s, program):
    """Signs in by password in the settings window, the keys typed with fake input, and
    closes the window once the keyring holds the session."""
    rect = poll("the settings window", lambda: program.alive() or client_rect(
        s, SETTINGS_TITLE), 60, 0.2)
    sign_in_by_password(s, rect, lambda region: png_picture(
        s.screenshot(region=region), "the screen at %s" % (region,)))
    log("signed in with the keys typed into the settings window")
    s.close_window(SETTINGS_TITLE)
    poll("the settings window to close", lambda: program.alive() or all(
        w[0] != SETTINGS_TITLE for w in s.windows()) or None, 20, 0.2)


class KWinProgram(Program):
    """The program from the copy the session's entry names, its capture spans logged."""

    def start(self):
        self.start_keyring()
        url = self.start_cloud()
        self.env = self.s.program_env(KIVO_CLOUD_BASE_URL=url, KIVO_TRACE_TIMING="1")
        self.path = self.s.program
        self.process = self.s.spawn([self.path], log_name="kivo-rulo", env=self.env)


def route_lines(s, name):
    """The capture spans the program has logged (their route, why another failed)."""
    return [line for line in s.log_text(name).splitlines()
            if line.startswith("kivo-timing capture ms=")]


def stages_of(args):
    def stages(s):
        # The second output at scale 2: each output's own pixels at its own scale.
        outputs = s.set_scale("Virtual-1", 2)
        check([(o.name, o.x, o.y, o.width, o.height, o.scale) for o in outputs]
              == [("Virtual-0", 0, 0, 1920, 1080, 1), ("Virtual-1", 1920, 0, 960, 540, 2)],
              "unexpected outputs: %s" % (outputs,))
        first, second = outputs
        pattern_path = os.path.join(s.root, "pattern.png")
        pattern_png(pattern_path, PATTERN_SIZE)
        with open(pattern_path, "rb") as f:
            pattern = png_picture(f.read(), "the pattern")
        probe_path = s.reachable(args.probe)
        probes = [Probe(s, probe_path, ["%d,%d" % (o.x + 10, o.y + 10), pattern_path],
                        log_name="probe-" + o.name) for o in outputs]
        for probe in probes:
            probe.expect("the probe to be up", lambda line: line.startswith("ready "), 60)

        # Each output's desktop: the pattern, exactly (the pictures come through KWin's
        # interface, as the program's do).
        shots = {}
        for o in outputs:
            def drawn(o=o):
                picture = png_picture(s.screenshot(output=o.name), o.name)
                return picture if picture.raw == tiled_pattern(
                    pattern, o.pixel_width, o.pixel_height) else None
            shots[o.name] = poll("%s to show the pattern" % o.name, drawn, 30, 0.2)
        log("both outputs show the pattern, pixel for pixel, in KWin's pictures")

        # The settings window opens on the output the pointer is on.
        s.pointer_move(first.x + POINTER_REST[0], first.y + POINTER_REST[1])
        program = KWinProgram(s, args)
        program.start()
        sign_in(s, program)

        def capture_by_shortcut(name, chosen, other, log_name="kivo-rulo"):
            """Ctrl+Shift+1 with the pointer resting on `chosen`: its picture dimmed there,
            `other` shows its desktop; the capture's span the program logged."""
            s.pointer_move(chosen.x + POINTER_REST[0], chosen.y + POINTER_REST[1])
            spans = len(route_lines(s, log_name))
            s.key("ctrl+shift+1")
            program_e2e.dimmed_there(s, program, chosen, other, shots, name, NEAR_BLOCK)
            span = poll("%s: the capture's span in the program's log" % name,
                        lambda: route_lines(s, log_name)[spans:], 20, 0.1)
            s.save_screenshot(name + "-frozen")
            log(name + ":", span[0])
            return span[0]

        def copy(output, start, end):
            """Drags on `output`, finds the toolbar beside the release and copies: the
            clipboard's PNG is the region of the output's desktop, exactly."""
            drag_on(s, output, start, end)
            box = toolbar_beside(s, program, output, shots[output.name], end)
            program_e2e.copy_from_toolbar(s, output, box, shots[output.name], start, end)

        # (Regions of their own: the outputs show the same pattern, and a copy is told
        # from the one before it by its bytes.)
        for name, chosen, other, start, end in (
                ("first", first, second, (200, 150), (500, 350)),
                ("second", second, first, (260, 170), (580, 390))):
            span = capture_by_shortcut("copy-" + name, chosen, other)
            check(" route=kwin" in span, "the capture did not come through KWin's "
                  "interface: %s" % span)
            copy(chosen, start, end)
        log("Ctrl+Shift+1 through the portal; both outputs' pixels through KWin's interface")

        def probe_keys(probe, output, key):
            """A click on the probe's output, away from the program's windows, and a key:
            the probe gets it."""
            s.click(output.x + PROBE_SPOT[0], output.y + PROBE_SPOT[1])
            s.key(key)
            probe.expect("the probe on %s to get the key %s" % (output.name, key),
                         lambda line: line == "key " + key)

        # Ask on the second output: the panel opens where the toolbar stood, takes the
        # question typed with fake input's keys and grows by the stand-in cloud's answer.
        # While it stays open, a click into another window gives that window the keys, and
        # a click back into the panel gives them to it again.
        # (The panel, twice the toolbar's width, fits beside this release on the second
        # output's 960 logical pixels.)
        capture_by_shortcut("ask", second, first)
        start, end = (100, 100), (300, 250)
        drag_on(s, second, start, end)
        box = toolbar_beside(s, program, second, shots[second.name], end)
        # (A scale 2 output's picture of a region is not one pixel a logical pixel: the
        # typing is seen in the whole output's.)
        grown = ask_in_panel(s, program, second, shots[second.name], box, QUESTION,
                             lambda panel: settled_by(lambda: s.screenshot(output=second.name),
                                                      "the question to be typed"))
        log("ask: the panel took the typed question and grew by the cloud's answer")

        probe_keys(probes[0], first, "a")
        log("with the panel open, the probe clicked took the keys")
        composer = (grown[0] + 60, grown[1] + grown[3] - COMPOSER_INPUT_UP)
        s.click(*composer)
        leave_panel(s, program, second, shots[second.name],
                    (composer[0] - second.x, composer[1] - second.y))
        log("the panel clicked again took Esc: the toolbar came back and closed")
        probe_keys(probes[1], second, "b")
        log("the flow closed, the probe clicked took the keys")

        capture_by_shortcut("escape", second, first)
        s.key("Escape")
        poll("the desktop back after Esc", lambda: png_picture(
            s.screenshot(output=second.name), second.name).raw == shots[second.name].raw
            or None, 20, 0.1)
        log("Esc ended the capture")

        # The same program from a copy that no desktop entry names: KWin refuses it, and
        # the portal takes over.
        program.process.send_signal(signal.SIGTERM)
        check(program.process.wait(timeout=30) is not None, "the program did not end")
        unlisted = os.path.join(s.root, "unlisted")
        os.mkdir(unlisted, 0o755)
        program.path = os.path.join(unlisted, "kivo-rulo")
        shutil.copy(s.program, program.path)
        program.process = s.spawn([program.path], log_name="kivo-rulo-unlisted", env=program.env)
        poll("the settings window of the unlisted program", lambda: program.alive() or any(
            w[0] == SETTINGS_TITLE for w in s.windows()) or None, 60, 0.2)
        s.close_window(SETTINGS_TITLE)
        poll("the settings window to close", lambda: program.alive() or all(
            w[0] != SETTINGS_TITLE for w in s.windows()) or None, 20, 0.2)
        span = capture_by_shortcut("unlisted", first, second, "kivo-rulo-unlisted")
        check(" route=portal" in span and re.search(r'kwin-failed="KWin refused', span),
              "the unlisted program's capture was not the portal's after KWin's refusal: %s"
              % span)
        copy(first, (300, 200), (640, 420))
        log("KWin refused the unlisted copy; the portal's picture served, exactly")
        program.alive()
        for probe in probes:
            probe.quit()

    return stages


def main():
    parser = argparse.ArgumentParser()
    for name in ("program", "entry", "cloud", "pointer", "probe", "shot", "artifacts"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()
    tools = {"pointer": args.pointer, "shot": args.shot, "program": args.program,
             "program_entry": args.entry}
    return wayland_session.run_test(args.artifacts, tools, stages_of(args), TEST_DEADLINE_SECS,
                                    log, KWinSession)


if __name__ == "__main__":
    sys.exit(main())
