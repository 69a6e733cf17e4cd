#!/usr/bin/env python3
"""The Wayland curtains, capture and input hold under headless sway, two outputs at
scales 1 and 2 (kivo-wl-curtain-probe drives them as the program does).

- The curtains go up on both outputs at the hold, and the first one the pointer
  enters chooses its output: its events come in physical pixels of the desktop.
- The chosen output's picture is its own pixels exactly (grim's picture of it, taken
  before the curtains were up: they are not in it; only sway's software pointer drawn
  into it differs, the curtain's pointer then), on the scale-2 output and on the
  scale-1 one, and on an output turned a quarter, through the compositor's screencopy.
- The compositor had the curtains before the copies were asked for: a drag begun while
  it copies is caught.
- Only the chosen output keeps its curtain, which shows that picture under the tint;
  the other output shows the desktop again. Lowered, the desktop is back.
- A drag begun before the picture is in is reported from its press to its release, and
  Esc reaches the curtain.
- With another program's window under a pointer that does not move, the curtain takes
  the press, and after the lowering the window takes the next; between captures it has
  every press.
- Where the compositor's copy does not come in time the portal takes over, and the
  scale-2 output's picture is still its own pixels.

Usage: curtain_e2e.py --pointer PATH --probe PATH --client PATH --artifacts DIR
"""

import argparse
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e_wayland"))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import wayland_session  # noqa: E402
from wayland_session import check, poll  # noqa: E402
from desktop_session import png_picture  # noqa: E402
from harness_e2e import Probe  # noqa: E402

TEST_DEADLINE_SECS = 240
TINT = (0x09, 0x0D, 0x0B, 0x57)


def log(*parts):
    print("e2e-curtain:", *parts, flush=True)


def pattern_png(path, size=64):
    """A small pattern whose neighbouring pixels differ, for sway's background."""
    rows = b"".join(b"\0" + bytes(c for x in range(size) for c in (
        (x * 7 + y) & 0xFF, (y * 11 + x) & 0xFF, 40 if (x + y) % 2 else 200))
        for y in range(size))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2,
                                                                  0, 0, 0))
                + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    os.chmod(path, 0o644)


def tinted(colour):
    a = TINT[3] / 255
    return tuple(round(c * (1 - a) + t * a) for c, t in zip(colour, TINT[:3]))


def curtains_before_copy(log_text):
    """The compositor had the curtains before it was asked for the outputs' copies: it is
    busy while it copies, and curtains that reached it only after would let a drag begun
    meanwhile fall through (by the probe's timing lines)."""
    mapped, asked = None, None
    for line in log_text.splitlines():
        words = dict(w.split("=", 1) for w in line.split()[2:] if "=" in w)
        if line.startswith("kivo-timing curtains-mapped ") and mapped is None:
            mapped = float(words["at"])
        elif line.startswith("kivo-timing screencopy-outputs ") and asked is None:
            asked = float(words["at"]) - float(words["ms"])  # a span: its start
    check(mapped is not None and asked is not None and mapped <= asked,
          "the curtains reached the compositor at %s, the copies were asked for at %s"
          % (mapped, asked))


def beside_pointer(capture, shot, pointer, scale):
    """Whether a capture is the shot's pixels exactly, but for the pointer's picture: sway
    draws its software pointer into every copy, and once a curtain is under the pointer it
    shows the curtain's pointer there, not the desktop's the shot has. `pointer`: logical,
    from the output's corner."""
    if capture.box != shot.box:
        return False
    w = capture.box[2]
    px, py = round(pointer[0] * scale), round(pointer[1] * scale)
    left, right = max(0, px - 16 * scale), px + 48 * scale
    top, bottom = max(0, py - 16 * scale), py + 48 * scale
    for y in range(capture.box[3]):
        row = slice(y * w * 3, (y + 1) * w * 3)
        if capture.raw[row] == shot.raw[row]:
            continue
        if not top <= y < bottom:
            return False
        for x in range(w):
            if (not left <= x < right
                    and capture.raw[(y * w + x) * 3:(y * w + x) * 3 + 3]
                    != shot.raw[(y * w + x) * 3:(y * w + x) * 3 + 3]):
                return False
    return True


def choice_since(probe, since, what):
    """The probe's "chosen" line (or its failure) among those said since line `since`: the
    capture's worker says it, and under load it may come before the main thread has said
    the press that came meanwhile."""
    return poll(lambda _: "the probe to report %s (it said %s)" % (what, probe.lines[since:][-5:]),
                lambda: next((l for l in probe.lines[since:]
                              if l.startswith(("chosen", "failed"))), None),
                probe.timeout, 0.02)


def captured(path):
    with open(path, "rb") as f:
        return png_picture(f.read(), "the capture")


def patterned_outputs(s):
    """The session's two outputs (scales 1 and 2), each showing the pattern as its desktop."""
    first, second = s.outputs()[:2]
    check((first.scale, second.scale) == (1, 2), "outputs at scales 1 and 2: %s"
          % [first, second])
    background = os.path.join(s.artifacts, "pattern.png")
    pattern_png(background)
    for o in (first, second):
        s.swaymsg("output", o.name, "bg", background, "tile")
    return first, second


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--client", required=True, help="kivo-e2e-wl-probe")
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()

    def stages(s):
        first, second = patterned_outputs(s)
        shots = {}
        # The pointer waits where the curtain will map under it: its entering needs no move.
        # The desktop's picture shows the pointer, so the pictures to compare with do too.
        s.pointer_move(second.x + 100, second.y + 50)

        def with_pointer(name):
            done = s.run("grim", "-c", "-o", name, "-", timeout=60)
            check(done.returncode == 0 and done.stdout, "grim failed")
            return done.stdout

        def settled(name):
            # swaybg draws once; two pictures alike tell it has.
            last = [None]

            def same():
                now = with_pointer(name)
                alike = now == last[0]
                last[0] = now
                return now if alike else None
            return poll(lambda _: "%s to settle" % name, same, 20, 0.2)
        for o in (first, second):
            shots[o.name] = png_picture(settled(o.name), o.name)

        picture = os.path.join(s.artifacts, "chosen.png")
        probe = Probe(s, args.probe, [picture], log_name="curtain-probe", refused="failed",
                      timeout=30, env={"KIVO_TRACE_TIMING": "1"})
        probe.expect("the hold on both outputs", lambda l: l == "held 2")
        held_at = len(probe.lines)

        # The pointer is on the second output at logical (100, 50) of it: 1920 × 2 + 100 × 2
        # physical pixels from the left of the desktop.
        probe.expect("the entering", lambda l: l == "event motion 0 4040 100")
        # The press at once, while the desktop is still taking its picture, is caught.
        s.pointer_press()
        probe.expect("the press", lambda l: l == "event press 1 4040 100")
        line = choice_since(probe, held_at, "the choice")
        check(line == "chosen 1 3840 0 2560 1440 screencopy", line)
        check(beside_pointer(captured(picture), shots[second.name], (100, 50), 2),
              "the capture is not the second output's pixels")
        curtains_before_copy(s.log_text("curtain-probe"))
        log("the capture is the second output's own pixels")

        # Only the chosen output keeps its curtain; it shows the picture under the tint.
        def first_clear():
            return png_picture(with_pointer(first.name), first.name) == shots[first.name]
        poll(lambda _: "the first output's curtain to go", first_clear, 20, 0.1)
        probe_at = (300, 200)
        want = tinted(shots[second.name].at(*probe_at))

        def second_tinted():
            seen = png_picture(with_pointer(second.name), second.name).at(*probe_at)
            return all(abs(a - b) <= 1 for a, b in zip(seen, want)) or None
        poll(lambda _: "the curtain to show the tinted picture", second_tinted, 20, 0.1)
        log("one curtain left, with the tinted picture")

        # The drag goes on, reported where it is.
        s.pointer_move(second.x + 300, second.y + 200)
        probe.expect("the move", lambda l: l == "event motion 0 4440 400")
        s.pointer_release()
        probe.expect("the release", lambda l: l == "event release 1 4440 400")

        # The keyboard is the curtain's: Esc reaches it.
        s.key("Escape")
        probe.expect("Esc", lambda l: l == "event escape 0 0 0")

        s.pointer_move(second.x + 100, second.y + 50)  # where the pictures show it
        probe.tell("lower")
        probe.expect("the lowering", lambda l: l == "lowered")

        def second_clear():
            return png_picture(with_pointer(second.name), second.name) == shots[second.name]
        poll(lambda _: "the curtain to go", second_clear, 20, 0.1)

        def capture_again(what, chosen_line, shot, pointer):
            """Another hold and capture, the pointer where the curtain of `what` maps."""
            probe.tell("again")
            probe.expect("the hold for %s" % what, lambda l: l == "held 2")
            line = probe.expect("the choice of %s" % what, lambda l: l.startswith("chosen"))
            check(line == chosen_line, line)
            check(beside_pointer(captured(picture), shot, pointer, 1),
                  "the capture is not %s's pixels" % what)
            log("the capture of %s is its own pixels" % what)
            probe.tell("lower")
            probe.expect("the lowering after %s" % what, lambda l: l == "lowered")

        # The scale-1 output, which the portal's picture shows blended: its own pixels too.
        s.pointer_move(first.x + 100, first.y + 50)
        capture_again("the scale-1 output", "chosen 0 0 0 1920 1080 screencopy",
                      png_picture(settled(first.name), first.name), (100, 50))
        # Another program's window under the curtains, the pointer still on it: the curtain
        # that comes up under the pointer takes it without a move, and the press with it; once
        # lowered, the window has the still pointer's next press. Between captures the
        # curtains take nothing.
        client = Probe(s, args.client, ["%d,%d" % (first.x + 10, first.y + 10)],
                       log_name="client", timeout=30)
        client.expect("the other program's window", lambda l: l.startswith("ready "))
        s.pointer_move(first.x + 100, first.y + 50)
        s.click(first.x + 100, first.y + 50)
        client.expect("its click between captures", lambda l: l == "press 1 100.0 50.0")
        said = len(probe.lines)
        probe.tell("again")
        probe.expect("the hold over the window", lambda l: l == "held 2")
        probe.expect("the entering of a still pointer", lambda l: l == "event motion 0 100 50")
        s.pointer_press()
        probe.expect("the press over the window", lambda l: l == "event press 1 100 50")
        s.pointer_release()
        probe.expect("its release", lambda l: l == "event release 1 100 50")
        line = choice_since(probe, said, "the choice over the window")
        check(line.startswith("chosen 0 "), line)
        probe.tell("lower")
        probe.expect("the lowering over the window", lambda l: l == "lowered")
        s.pointer_press()
        s.pointer_release()
        client.expect("the press after the lowering", lambda l: l.startswith("press "))
        presses = [l for l in client.lines if l.startswith("press ")]
        check(presses == ["press 1 100.0 50.0"] * 2, "the window got %s" % presses)
        log("a still pointer: the curtain's press over the window, then the window's")
        client.quit()
        # Turned a quarter, the output's buffer lies on its side: the capture is upright.
        s.swaymsg("output", first.name, "transform", "90")
        capture_again("the turned output", "chosen 0 0 0 1080 1920 screencopy",
                      png_picture(settled(first.name), first.name), (100, 50))
        s.swaymsg("output", first.name, "transform", "normal")

        probe.tell("quit")
        probe.process.wait(timeout=20)

        # The compositor's copy given no time: the portal takes over.
        s.pointer_move(second.x + 100, second.y + 50)
        portal = Probe(s, args.probe, ["--screencopy-ms", "0", picture],
                       log_name="curtain-probe-portal", refused="failed", timeout=30)
        portal.expect("the portal probe's hold", lambda l: l == "held 2")
        held_at = len(portal.lines)
        portal.expect("its entering", lambda l: l == "event motion 0 4040 100")
        line = choice_since(portal, held_at, "its choice")
        check(line == "chosen 1 3840 0 2560 1440 portal", line)
        check(beside_pointer(captured(picture), shots[second.name], (100, 50), 2),
              "the portal's capture is not the second output's pixels")
        log("the portal took over, with the second output's own pixels")
        portal.tell("lower")
        portal.expect("its lowering", lambda l: l == "lowered")
        portal.quit()

    return wayland_session.run_test(args.artifacts, {"pointer": args.pointer}, stages,
                                    TEST_DEADLINE_SECS, log)


if __name__ == "__main__":
    sys.exit(main())
