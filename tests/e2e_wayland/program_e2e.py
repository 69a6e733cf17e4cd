#!/usr/bin/env python3
"""The real kivo-rulo program under headless sway, two outputs at scales 1 and 2.

A private keyring and the stand-in cloud (kivo-dev-cloud); the program signs in by password
in its settings window, which stands on the second output (scale 2). Then, as a user meets
it there:

- a capture starts from the settings window: the second output shows the frozen picture
  under the tint, the first output its desktop again;
- a drag on the second output selects a region; the toolbar appears on that output (sway
  floats it where it likes: xdg-shell gives a window no position of its own);
- its copy button puts exactly that region of the output's own pixels on the clipboard
  (read back with wl-paste);
- a second capture, "问 AI": the action panel opens on that output, a typed question is
  sent and the panel grows by the stand-in cloud's answer;
- a third capture, ended by Esc: the desktop is back.

Usage: program_e2e.py --program PATH --cloud PATH --pointer PATH --artifacts DIR
"""

import argparse
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
import wayland_session  # noqa: E402
from wayland_session import check, poll  # noqa: E402
from desktop_session import close_to, png_picture  # noqa: E402
from curtain_e2e import patterned_outputs  # noqa: E402

TEST_DEADLINE_SECS = 240
SETTINGS_TITLE = "Kivo Rulo 设置"
SETTINGS_SIZE = (360, 230)

# Settings, signed out (page pixels from the window's corner, as in the X11 AI test).
TAB_PASSWORD = (112, 63)
PHONE_FIELD = (60, 108)
SECOND_FIELD = (60, 151)
TAB_UNDERLINE = (112, 76)  # under the password tab once it is chosen
FIELD_EDGE = (20, 108)  # a field's left edge, which takes the focus ring
FIELD_LOW = (200, 164)  # a row of the second field below its text
QUIET = (0xF2, 0xF5, 0xF3)  # an idle input field
PHONE = "13612345678"
PASSWORD = "kivo-dev-password"
CREDENTIAL = ("service", "com.kivo.rulo", "account", "kivo-cloud-session")
# Signed in: the start button at the right end of the bottom row (the window's height
# follows its content: placed from the bottom).
CAPTURE_BUTTON = (300, 61)  # from the left and above the bottom edge
CAPTURE_BUTTON_BACK = (265, 73)  # a point of its background
ACCENT_SOFT = (0xE8, 0xF4, 0xED)

TOOLBAR_TITLE = "Kivo Rulo"
TOOLBAR_SIZE = (240, 42)
TOOLBAR_ASK = (34, 21)  # "问 AI" at its left end
TOOLBAR_CLOSE_LEFT = 41  # its close button, left of its right end
PANEL_WIDTH = 360
COMPOSER_INPUT_UP = 30  # the composer's middle, above the panel's bottom edge
PANEL_HEADER = (180, 16)  # a point of the panel's header, which drags it
QUESTION = "What is in this capture?"


def log(*parts):
    print("e2e-wl-program:", *parts, flush=True)


class Program:
    """The stand-in cloud, the keyring and the program in the session."""

    def __init__(self, s, args):
        self.s = s
        self.args = args
        self.cloud_lines = []
        self.cloud_cv = threading.Condition()

    def start_keyring(self):
        keyring = self.s.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                                "--components=secrets"], log_name="keyring",
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        keyring.stdin.write(b"kivo-e2e-wl")
        keyring.stdin.close()
        ready = threading.Event()
        threading.Thread(target=lambda: (keyring.stdout.readline(), ready.set(),
                                         keyring.stdout.read()), daemon=True).start()
        check(ready.wait(15), "gnome-keyring-daemon did not start")
        poll("the keyring to own the Secret Service name",
             lambda: "org.freedesktop.secrets" in self.s.bus_names(), 15, 0.05)
        poll("the keyring to take an item", lambda: self.s.run(
            "secret-tool", "store", "--label=kivo-e2e", "kivo-e2e", "probe",
            input_bytes=b"ok").returncode == 0, 15, 0.2)

    def start_cloud(self):
        cloud = self.s.spawn([self.args.cloud], log_name="cloud", stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        first = []
        got = threading.Event()

        def read_stdout():
            first.append(cloud.stdout.readline().decode(errors="replace").strip())
            got.set()
            for _ in cloud.stdout:
                pass

        def read_stderr():
            for raw in cloud.stderr:
                with self.cloud_cv:
                    self.cloud_lines.append(raw.decode(errors="replace").rstrip("\n"))
        threading.Thread(target=read_stdout, daemon=True).start()
        threading.Thread(target=read_stderr, daemon=True).start()
        check(got.wait(15), "kivo-dev-cloud printed nothing")
        match = re.fullmatch(r"KIVO_CLOUD_BASE_URL=(http://127\.0\.0\.1:\d+/v1)", first[0])
        check(match, "unexpected first line from kivo-dev-cloud: %r" % first[0])
        return match.group(1)

    def start(self):
        self.start_keyring()
        url = self.start_cloud()
        self.env = self.s.program_env(KIVO_CLOUD_BASE_URL=url)
        self.process = self.s.spawn([self.args.program], log_name="kivo-rulo", env=self.env)

    def alive(self):
        check(self.process.poll() is None, "the program ended (code %s); see its log"
              % self.process.returncode)

    def second_start(self):
        done = subprocess.run([self.args.program], env=self.env, capture_output=True, timeout=60)
        check(done.returncode == 0, "a second start ended with %d: %s"
              % (done.returncode, done.stderr.decode(errors="replace")[-400:]))


def logical_shot(s, region):
    """The logical region (x, y, w, h) of the layout, one pixel a logical pixel."""
    done = s.run("grim", "-s", "1", "-g", "%d,%d %dx%d" % tuple(region), "-", timeout=60)
    check(done.returncode == 0 and done.stdout, "grim failed: %s" % done.stderr.decode())
    return png_picture(done.stdout, "the screen at %s" % (region,))


def settled(s, region, what):
    """Waits until two pictures of the region in a row are alike: keys typed are shown."""
    last = [None]

    def same():
        now = logical_shot(s, region).raw
        alike = now == last[0]
        last[0] = now
        return alike or None
    poll(lambda _: what, same, 20, 0.2)


def settled_output(s, name):
    """The output's picture once swaybg has drawn: two alike in a row."""
    last = [None]

    def same():
        now = s.screenshot(output=name)
        alike = now == last[0]
        last[0] = now
        return now if alike else None
    return png_picture(poll(lambda _: "%s to settle" % name, same, 20, 0.2), name)


def titled_windows(s):
    """The windows sway shows, as (title, logical rect, output name)."""
    found = []

    def walk(node, output):
        if node.get("type") == "output":
            output = node.get("name")
        if node.get("type") in ("con", "floating_con") and node.get("pid"):
            r = node["rect"]
            found.append((node.get("name"), (r["x"], r["y"], r["width"], r["height"]), output))
        for child in node.get("nodes", []) + node.get("floating_nodes", []):
            walk(child, output)
    walk(s.swaymsg(kind="get_tree"), None)
    return found


def settings_window(s, program):
    program.alive()
    for title, rect, output in titled_windows(s):
        if title == SETTINGS_TITLE:
            return rect, output
    return None


def first_difference(a, b):
    """The first index where two byte strings of one length differ (they do)."""
    lo, hi = 0, len(a)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        if a[lo:mid] == b[lo:mid]:
            lo = mid
        else:
            hi = mid
    return lo


def changed_box(now, before):
    """The box (x, y, w, h) of the pixels in which two pictures of one rectangle differ, in
    the pictures' coordinates; None when they are alike."""
    _, _, w, h = now.box
    stride = w * 3
    rows = [y for y in range(h) if now.raw[y * stride:(y + 1) * stride]
            != before.raw[y * stride:(y + 1) * stride]]
    if not rows:
        return None
    left, right = w, 0
    for y in rows:
        a, b = now.raw[y * stride:(y + 1) * stride], before.raw[y * stride:(y + 1) * stride]
        left = min(left, first_difference(a, b) // 3)
        right = max(right, w - first_difference(a[::-1], b[::-1]) // 3)
    return now.box[0] + left, now.box[1] + rows[0], right - left, rows[-1] + 1 - rows[0]


def differs_within(now, before, box):
    """Whether two pictures of one rectangle differ inside `box` (x, y, w, h)."""
    stride = now.box[2] * 3
    x, y, w, h = box
    return any(now.raw[row * stride + x * 3:row * stride + (x + w) * 3]
               != before.raw[row * stride + x * 3:row * stride + (x + w) * 3]
               for row in range(y, y + h))


def output_changes(s, program, output, desktop, what, wide=0):
    """Polls the output (the pointer parked) until what differs from its desktop picture is at least `wide` pixels
    wide and still for two pictures in a row; that box in the output's pixels."""
    last = [None]

    def still():
        program.alive()
        box = changed_box(png_picture(s.screenshot(output=output.name), output.name), desktop)
        alike = box is not None and box == last[0] and box[2] >= wide
        last[0] = box
        return box if alike else None
    return poll(lambda _: "%s (%s)" % (what, last[0]), still, 30, 0.2)


def park(s, output):
    """Puts the pointer at the output's bottom-right corner, where no window of the program
    goes: the compositor draws the pointer into the output's pictures."""
    s.pointer_move(output.x + output.width - 2, output.y + output.height - 2)


def bare_output(s, output):
    """The output's desktop picture with the pointer parked; it is left there."""
    park(s, output)
    return settled_output(s, output.name)


def toolbar_corner(release, size, scale):
    """Where the toolbar's corner goes for a release at `release` on an output of `size`
    (both in the output's own pixels, from its corner): beside and below the pointer, else
    above it, else moved in from the right edge, never past the left or top edge."""
    w, h = round(240 * scale), round(42 * scale)
    x = round(release[0]) + int(10 * scale)
    if x + w > size[0]:
        x = size[0] - (w + int(8 * scale))
    y = round(release[1]) + int(12 * scale)
    if y + h > size[1]:
        y = round(release[1]) - (int(12 * scale) + h)
    return max(x, 0), max(y, 0)


def toolbar_beside(s, program, output, desktop, release):
    """The toolbar once it stands still on `output`, checked where the placement puts it
    beside the release point (logical, from the output's corner); its logical layout box.

    It is drawn on a transparent window: what it paints lies inside the window's box and
    reaches the box's left and top edges."""
    scale = output.scale
    x, y = toolbar_corner((release[0] * scale, release[1] * scale),
                          (output.pixel_width, output.pixel_height), scale)
    w, h = round(240 * scale), round(42 * scale)
    # The program places it where it sees the pointer when it shows it, so the pointer
    # stays at the release until then. It covers the toolbar's corner: the toolbar's right
    # half is looked at first, once the overlay has gone (the output's corner is bare).
    seen = [None]

    def shown():
        program.alive()
        now = png_picture(s.screenshot(output=output.name), output.name)
        seen[0] = changed_box(now, desktop)
        return (not differs_within(now, desktop, (0, 0, 40, 40))
                and differs_within(now, desktop, (x + w // 2, y, w // 2, h))) or None
    poll(lambda _: "the toolbar to show at (%d, %d, %d, %d) on %s (changed: %s)"
         % (x, y, w, h, output.name, seen[0]), shown, 30, 0.2)
    park(s, output)
    box = output_changes(s, program, output, desktop, "the toolbar on %s" % output.name)
    log("the toolbar shows at", box, "on", output.name, "; the placement puts it at", (x, y, w, h))
    check(box[0] == x and box[1] == y and box[0] + box[2] <= x + w and box[1] + box[3] <= y + h
          and box[2] >= w * 0.9 and box[3] >= h * 0.8,
          "the toolbar shows at %s on %s, not in (%d, %d, %d, %d)" % (box, output.name, x, y, w, h))
    return (output.x + x / scale, output.y + y / scale, w / scale, h / scale)


def panel_at(s, program, output, desktop, corner):
    """The action panel once it stands still on `output`, checked with its corner at the
    toolbar's (`corner`, the output's pixels), moved up only as far as its height needs
    to stay 12 pixels above the bottom edge; its logical layout box."""
    scale = output.scale
    width = int(PANEL_WIDTH * scale)
    park(s, output)
    # Wider than the toolbar, which goes once the panel has loaded.
    box = output_changes(s, program, output, desktop, "the action panel on %s" % output.name,
                         round(TOOLBAR_SIZE[0] * scale) + 1)
    top = max(min(corner[1], output.pixel_height - box[3] - 12), 0)
    log("the action panel shows at", box, "on", output.name)
    check(box[0] == corner[0] and box[1] == top and box[2] <= width and box[2] >= width * 0.9,
          "the action panel shows at %s on %s, not at (%d, %d), %d wide"
          % (box, output.name, corner[0], top, width))
    return (output.x + box[0] / scale, output.y + box[1] / scale, box[2] / scale,
            box[3] / scale)


def drag_panel(s, program, output, desktop, panel, by):
    """Drags the action panel (logical layout box `panel`) by its header by `by` (logical,
    left and up) and checks it moved that way; its new corner, logical.

    The way it moves is not checked exactly: sway 1.7 answers the program's round trip
    before its events count from the moved surface, so the panel runs ahead of fast moves."""
    scale = output.scale
    grab = (panel[0] + PANEL_HEADER[0], panel[1] + PANEL_HEADER[1])
    s.pointer_move(*grab)
    s.pointer_press()
    for step in (0.25, 0.5, 0.75, 1.0):
        s.pointer_move(round(grab[0] + by[0] * step), round(grab[1] + by[1] * step))
    s.pointer_release()
    want = (round((panel[0] - output.x + by[0]) * scale), round((panel[1] - output.y + by[1]) * scale),
            round(panel[2] * scale), round(panel[3] * scale))
    box = output_changes(s, program, output, desktop, "the dragged panel on %s" % output.name,
                         round(TOOLBAR_SIZE[0] * scale) + 1)
    log("the dragged panel shows at", box, "on", output.name)
    # (What sway 1.7 drew of it on the way may be left on the screen too.)
    check(box[0] <= want[0] and box[1] <= want[1],
          "the panel dragged by %s shows at %s, not at or beyond %s" % (by, box, want))
    return output.x + box[0] / scale, output.y + box[1] / scale


def leave_panel(s, program, output, desktop, pointer):
    """Esc in the action panel brings the toolbar back beside where the program last saw the
    pointer (`pointer`, logical from the output's corner); its close button ends the flow.
    The panel and the toolbar stay above every window, so nothing of them may be left
    over the windows the next steps click."""
    s.key("Escape")
    box = toolbar_beside(s, program, output, desktop, pointer)
    s.click(box[0] + TOOLBAR_SIZE[0] - TOOLBAR_CLOSE_LEFT, box[1] + TOOLBAR_SIZE[1] // 2)
    park(s, output)
    poll("the toolbar to go", lambda: program.alive() or png_picture(
        s.screenshot(output=output.name), output.name) == desktop or None, 20, 0.2)


def stages_of(args):
    def stages(s):
        first, second = patterned_outputs(s)
        # The settings window floats at its own size; the new window goes where the
        # pointer's output is.
        s.swaymsg("default_floating_border", "none")
        s.swaymsg("for_window", '[title="^%s$"]' % SETTINGS_TITLE, "floating", "enable")
        s.pointer_move(second.x + 640, second.y + 600)
        shots = {o.name: settled_output(s, o.name) for o in (first, second)}
        bare = bare_output(s, second)
        s.pointer_move(second.x + 640, second.y + 600)

        program = Program(s, args)
        program.start()
        found = poll("the settings window", lambda: settings_window(s, program), 60, 0.1)
        log("settings window at", found)
        (x, y, w, h), output = found
        check(output == second.name, "the settings window is on %s, not %s"
              % (output, second.name))

        def at(point):
            return x + point[0], y + point[1]
        def changes(point, what, act):
            """Does `act` until the page's pixel at `point` changes (the page took it)."""
            before = logical_shot(s, (x, y, w, h)).at(*point)

            def changed():
                act()
                return logical_shot(s, (x, y, w, h)).at(*point) != before or None
            poll(lambda _: what, changed, 20, 0.3)

        # Signed out: the form, once painted. Sign in by password.
        poll("the sign-in form", lambda: close_to(logical_shot(s, (x, y, w, h)).at(*FIELD_LOW),
                                                  QUIET, 3) or None, 60, 0.2)
        changes(TAB_UNDERLINE, "the password tab to be chosen", lambda: s.click(*at(TAB_PASSWORD)))
        changes(FIELD_EDGE, "the number field to take the focus", lambda: s.click(*at(PHONE_FIELD)))
        s.type_text(PHONE)
        settled(s, (x + 20, y + 90, 240, 36), "the number to be typed")
        changes((FIELD_EDGE[0], SECOND_FIELD[1]), "the password field to take the focus",
                lambda: s.click(*at(SECOND_FIELD)))
        s.type_text(PASSWORD)
        settled(s, (x + 20, y + 133, 240, 36), "the password to be typed")
        s.key("Return")
        poll("the keyring to hold the session", lambda: s.run(
            "secret-tool", "lookup", *CREDENTIAL).returncode == 0, 30, 0.2)
        s.save_screenshot("signed-in")
        log("signed in")

        def capture_from_settings(name):
            # Clicked once the window shows the button, until the window goes (the first
            # click on a window another one covered may only raise it).
            poll("%s: the settings window" % name, lambda: settings_window(s, program), 30, 0.1)

            def started():
                found = settings_window(s, program)
                if found is None:
                    return True
                (x, y, w, h), _ = found
                if close_to(logical_shot(s, (x, y, w, h)).at(CAPTURE_BUTTON_BACK[0],
                                                             h - CAPTURE_BUTTON_BACK[1]),
                            ACCENT_SOFT, 4):
                    s.click(x + CAPTURE_BUTTON[0], y + h - CAPTURE_BUTTON[1])
                return None
            poll("%s: the settings window to start the capture" % name, started, 30, 1.0)
            # The picture dimmed on the second output (the curtain's tint, then the
            # overlay page's dim layer); the first shows its desktop.
            probes = [(100 + 211 * i, 1300 - 97 * i) for i in range(10)]
            seen = [None]

            def frozen():
                program.alive()
                picture = png_picture(s.screenshot(output=second.name), second.name)
                seen[0] = [(picture.at(*p), shots[second.name].at(*p)) for p in probes[:2]]
                return all(sum(picture.at(*p)) + 40 < sum(shots[second.name].at(*p))
                           for p in probes) or None
            poll(lambda _: "%s: the second output to show the dimmed picture (%s)"
                 % (name, seen[0]), frozen, 30, 0.1)
            poll(lambda _: "%s: the first output to show its desktop" % name,
                 lambda: png_picture(s.screenshot(output=first.name), first.name)
                 == shots[first.name], 20, 0.1)
            s.save_screenshot(name + "-frozen")

        def drag(start, end):
            s.pointer_move(second.x + start[0], second.y + start[1])
            s.pointer_press()
            for step in (0.3, 0.7, 1.0):
                s.pointer_move(second.x + round(start[0] + (end[0] - start[0]) * step),
                               second.y + round(start[1] + (end[1] - start[1]) * step))
            s.pointer_release()

        # Copy: the selection's own pixels at scale 2.
        capture_from_settings("copy")
        start, end = (200, 150), (500, 350)
        drag(start, end)
        box = toolbar_beside(s, program, second, bare, end)
        s.save_screenshot("toolbar")
        log("the toolbar stands at", box)
        # The copy button: left of the close button at the right end.
        s.click(box[0] + TOOLBAR_SIZE[0] - 62, box[1] + 21)
        png = poll("a PNG on the clipboard", s.clipboard_png, 20, 0.2)
        with open(os.path.join(s.artifacts, "clipboard.png"), "wb") as f:
            f.write(png)
        copied = png_picture(png, "the clipboard's image")
        w, h = (end[0] - start[0]) * 2, (end[1] - start[1]) * 2
        check(copied.box[2:] == (w, h), "the clipboard's image is %dx%d, not %dx%d"
              % (copied.box[2:] + (w, h)))
        for yy in range(h):
            for xx in range(w):
                got, want = copied.at(xx, yy), shots[second.name].at(start[0] * 2 + xx,
                                                                     start[1] * 2 + yy)
                check(got == want, "clipboard pixel (%d, %d) is %s, the output had %s"
                      % (xx, yy, got, want))
        log("copy: the clipboard holds the %dx%d region of the scale 2 output exactly" % (w, h))

        # Ask: the panel opens beside the toolbar and the question reaches the cloud.
        program.second_start()
        capture_from_settings("ask")
        start, end = (300, 200), (600, 400)
        drag(start, end)
        box = toolbar_beside(s, program, second, bare, end)
        s.click(box[0] + TOOLBAR_ASK[0], box[1] + TOOLBAR_ASK[1])
        # The panel, 360 wide, where the toolbar stood; the question goes into its composer.
        corner = ((box[0] - second.x) * second.scale, (box[1] - second.y) * second.scale)
        panel = panel_at(s, program, second, bare, corner)
        s.save_screenshot("panel")
        composer = (panel[0] + 60, panel[1] + panel[3] - COMPOSER_INPUT_UP)
        s.click(*composer)
        s.type_text(QUESTION)
        settled(s, panel, "the question to be typed")
        s.key("Return")

        # The stand-in cloud's answer streams in: the panel grows by it.
        def answered():
            rect = panel_at(s, program, second, bare, corner)
            return rect if rect[3] >= panel[3] + 60 else None
        panel = poll("the streamed answer", answered, 30, 0.3)
        s.save_screenshot("answered")

        log("ask: the action panel took the question and grew by the cloud's answer")
        moved = drag_panel(s, program, second, bare, panel, (-100, -60))
        log("the panel moved by its header")
        composer = (moved[0] + 60, moved[1] + panel[3] - COMPOSER_INPUT_UP)
        s.click(*composer)
        leave_panel(s, program, second, bare, (composer[0] - second.x, composer[1] - second.y))
        log("Esc in the panel: the toolbar came back beside the pointer and closed")

        # Esc ends a capture: the desktop is back.
        program.second_start()
        capture_from_settings("escape")
        s.key("Escape")
        poll("the desktop back after Esc", lambda: png_picture(
            s.screenshot(output=second.name), second.name).at(100, 1300)
            == shots[second.name].at(100, 1300), 20, 0.1)
        log("Esc ended the capture")
        program.alive()

    return stages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return wayland_session.run_test(args.artifacts, {"pointer": args.pointer}, stages_of(args),
                                    TEST_DEADLINE_SECS, log)


if __name__ == "__main__":
    sys.exit(main())
