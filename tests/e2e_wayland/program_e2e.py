#!/usr/bin/env python3
"""The real kivo-rulo program under headless sway, two outputs at scales 1 and 2.

A private keyring and the stand-in cloud (kivo-dev-cloud); the program signs in by password
in its settings window, which stands on the second output (scale 2), and the window is
closed. Then, as a user meets it there, each capture started with Ctrl+Shift+1: the
program's binding for the session, whose event sway sends the running program.

- with the pointer resting on the first output, the key: that output shows the frozen
  picture under the tint, the second its desktop (a curtain went up on each, and the one
  the pointer was on took the capture); a drag there, the toolbar on that output beside
  the release point, where the placement rule puts it; its copy button: the region's own
  pixels on the clipboard (read back with wl-paste);
- the same on the second output;
- a third capture, "问 AI": the action panel opens where the toolbar stood, a typed
  question is sent and the panel grows by the stand-in cloud's answer; dragged by its
  header it moves, and Esc in it brings the toolbar back beside the pointer;
- a capture on the first output, "提取文字": in the action panel the stand-in cloud's
  text is extracted and its "复制文字" puts it on the clipboard as text/plain (read back
  in UTF-8), where it stays once the panel and the toolbar have closed;
- with another program's window full screen on the first output: the curtain, then the
  overlay once the curtain has handed over to it, and the toolbar all show above it; the
  drag and the copy work, the window never sees the pointer's presses and stays full
  screen (the overlay is no window sway manages);
- a last capture, ended by Esc: the desktop is back.

After every flow's end no capture file is left in the program's captures folder.

The program, and its keyring, run as the session's user, as a user's program does (a
second start hands over only to an instance of its own user).

Usage: program_e2e.py --program PATH --cloud PATH --pointer PATH --probe PATH --artifacts DIR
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
from desktop_session import close_to, dimmed, png_picture  # noqa: E402
from curtain_e2e import patterned_outputs  # noqa: E402
from harness_e2e import Probe  # noqa: E402

TEST_DEADLINE_SECS = 300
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
# Where the pointer rests when the key is pressed, logical, from an output's corner.
POINTER_REST = (640, 500)
# The dimmed picture is compared by the means of NEAR_BLOCK × NEAR_BLOCK blocks, within
# NEAR_BLOCK_TOLERANCE per channel (a region one pixel off is three times as far on the
# pattern); the copies are compared pixel by pixel.
NEAR_BLOCK = 4
NEAR_BLOCK_TOLERANCE = 16

TOOLBAR_TITLE = "Kivo Rulo"
TOOLBAR_SIZE = (240, 42)
SWAY_BINDING = "nop com.kivo.rulo shortcut"  # what the program binds the key to
TOOLBAR_ASK = (34, 21)  # "问 AI" at its left end
TOOLBAR_CLOSE_LEFT = 41  # its close button, left of its right end
PANEL_WIDTH = 360
COMPOSER_INPUT_UP = 30  # the composer's middle, above the panel's bottom edge
PANEL_HEADER = (180, 16)  # a point of the panel's header, which drags it
QUESTION = "What is in this capture?"
TOOLBAR_EXTRACT = (105, 21)  # "提取文字", right of "问 AI"
# The extraction's buttons at the panel's bottom right, from that corner: its main button
# ("提取文字", then "重新提取") and left of it, once there is text, "复制文字".
EXTRACT_BUTTON = (52, 25)
COPY_TEXT_BUTTON = (138, 25)
EXTRACTED = "kivo-dev-cloud 模拟识别结果"  # how the stand-in cloud's text begins
OVERLAY_TITLE = "Kivo Rulo Capture"
HANDED_OVER = "kivo-timing curtain-handed-over"  # the curtain gave way to the overlay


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
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               as_session_user=True)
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
        cloud = self.s.spawn([self.s.reachable(self.args.cloud)], log_name="cloud",
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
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
        # Its timing lines tell when the curtain has given way to the overlay.
        self.env = self.s.program_env(KIVO_CLOUD_BASE_URL=url, KIVO_TRACE_TIMING="1")
        self.captures = os.path.join(self.env["XDG_CACHE_HOME"], "com.kivo.rulo", "captures")
        # As the session's user, from a copy that user can run: the desktop's binding runs
        # this same file as that user, and a start hands over only to an instance of its
        # own user.
        self.path = self.s.reachable(self.args.program)
        self.process = self.s.spawn([self.path], log_name="kivo-rulo", env=self.env,
                                    as_session_user=True)

    def alive(self):
        check(self.process.poll() is None, "the program ended (code %s); see its log"
              % self.process.returncode)

    def handovers(self):
        return self.s.log_text("kivo-rulo").count(HANDED_OVER)

    def no_files_left(self, flow):
        """Once a flow has ended, its capture and selection files go (the program deletes
        them as the flow closes, its writers joined first)."""
        left = []

        def gone():
            self.alive()
            left[:] = sorted(os.listdir(self.captures)) if os.path.isdir(self.captures) else []
            return not left or None
        poll(lambda _: "%s: the captures folder to be empty (it holds %s)" % (flow, left),
             gone, 10, 0.1)


def logical_shot(s, region):
    """The logical region (x, y, w, h) of the layout, one pixel a logical pixel."""
    done = s.run("grim", "-s", "1", "-g", "%d,%d %dx%d" % tuple(region), "-", timeout=60)
    check(done.returncode == 0 and done.stdout, "grim failed: %s" % done.stderr.decode())
    return png_picture(done.stdout, "the screen at %s" % (region,))


def settled_by(picture, what):
    """Waits until two pictures in a row from `picture()` are alike: keys typed are shown."""
    last = [None]

    def same():
        now = picture()
        alike = now == last[0]
        last[0] = now
        return alike or None
    poll(lambda _: what, same, 20, 0.2)


def settled(s, region, what):
    """Waits until two pictures of the logical region in a row are alike."""
    settled_by(lambda: logical_shot(s, region).raw, what)


def drag_on(s, output, start, end):
    """A drag from `start` to `end`, logical pixels of `output`, in a few moves."""
    s.pointer_move(output.x + start[0], output.y + start[1])
    s.pointer_press()
    for step in (0.3, 0.7, 1.0):
        s.pointer_move(output.x + round(start[0] + (end[0] - start[0]) * step),
                       output.y + round(start[1] + (end[1] - start[1]) * step))
    s.pointer_release()


def sign_in_by_password(s, rect, shot):
    """Signs in by password in the signed-out settings window, its page at the logical
    `rect`, with the session's keys; `shot(region)` pictures a logical region, one pixel a
    logical pixel. Returns once the keyring holds the session."""
    x, y, w, h = rect

    def at(point):
        return x + point[0], y + point[1]

    def changes(point, what, act):
        """Does `act` until the page's pixel at `point` changes (the page took it)."""
        before = shot(rect).at(*point)

        def changed():
            act()
            return shot(rect).at(*point) != before or None
        poll(lambda _: what, changed, 20, 0.3)
    poll("the sign-in form", lambda: close_to(shot(rect).at(*FIELD_LOW), QUIET, 3) or None,
         60, 0.2)
    changes(TAB_UNDERLINE, "the password tab to be chosen", lambda: s.click(*at(TAB_PASSWORD)))
    changes(FIELD_EDGE, "the number field to take the focus", lambda: s.click(*at(PHONE_FIELD)))
    s.type_text(PHONE)
    settled_by(lambda: shot((x + 20, y + 90, 240, 36)).raw, "the number to be typed")
    changes((FIELD_EDGE[0], SECOND_FIELD[1]), "the password field to take the focus",
            lambda: s.click(*at(SECOND_FIELD)))
    s.type_text(PASSWORD)
    settled_by(lambda: shot((x + 20, y + 133, 240, 36)).raw, "the password to be typed")
    s.key("Return")
    poll("the keyring to hold the session", lambda: s.run(
        "secret-tool", "lookup", *CREDENTIAL).returncode == 0, 30, 0.2)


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


def dimmed_there(s, program, chosen, other, shots, what, n):
    """Waits until `chosen` shows its desktop picture (`shots` by output name) dimmed,
    compared by the means of n × n blocks at points spread over it, and `other` shows its
    desktop."""
    points = [(chosen.pixel_width * (100 + 211 * i) // 2560,
               chosen.pixel_height * (1300 - 97 * i) // 1440) for i in range(10)]

    def block(picture, p, tint):
        pixels = [tint(picture.at(p[0] + i, p[1] + j)) for i in range(n) for j in range(n)]
        return tuple(round(sum(c[k] for c in pixels) / n ** 2) for k in range(3))
    seen = [None]

    def frozen():
        program.alive()
        now = png_picture(s.screenshot(output=chosen.name), chosen.name)
        seen[0] = [(block(now, p, lambda c: c), block(shots[chosen.name], p, dimmed))
                   for p in points]
        return all(close_to(a, b, NEAR_BLOCK_TOLERANCE) for a, b in seen[0]) or None
    poll(lambda _: "%s: %s to show the dimmed picture (seen, wanted: %s)"
         % (what, chosen.name, seen[0]), frozen, 30, 0.1)
    poll("%s: %s to show its desktop" % (what, other.name), lambda: png_picture(
        s.screenshot(output=other.name), other.name).raw == shots[other.name].raw
        or None, 20, 0.1)


def copy_from_toolbar(s, output, toolbar, shot, start, end):
    """Clicks the copy button of the toolbar (its logical layout box) and checks the PNG
    that then comes on the clipboard: the region from `start` to `end` (logical, from the
    output's corner) of `shot`, the output's desktop picture, pixel for pixel at the
    output's scale. What the clipboard held before (an earlier copy) is not this copy.
    The PNG's bytes."""
    before = s.clipboard_png()
    s.click(toolbar[0] + TOOLBAR_SIZE[0] - 62, toolbar[1] + 21)

    def copied_png():
        png = s.clipboard_png()
        return png if png and png != before else None
    png = poll("a new PNG on the clipboard", copied_png, 20, 0.2)
    with open(os.path.join(s.artifacts, "clipboard-%s.png" % output.name), "wb") as f:
        f.write(png)
    copied = png_picture(png, "the clipboard's image")
    scale = int(output.scale)  # the outputs here have whole scales
    w, h = (end[0] - start[0]) * scale, (end[1] - start[1]) * scale
    check(copied.box[2:] == (w, h), "the clipboard's image is %dx%d, not %dx%d"
          % (copied.box[2:] + (w, h)))
    x0, y0 = start[0] * scale, start[1] * scale
    # Row by row, raw RGB: the region's rows in the output's picture.
    for y in range(h):
        got = copied.raw[y * w * 3:(y + 1) * w * 3]
        want = shot.raw[((y0 + y) * shot.box[2] + x0) * 3:((y0 + y) * shot.box[2] + x0 + w) * 3]
        if got != want:
            x = next(i for i in range(len(got)) if got[i] != want[i]) // 3
            check(False, "clipboard pixel (%d, %d) is %s, the output had %s" % (
                x, y, tuple(got[x * 3:x * 3 + 3]), tuple(want[x * 3:x * 3 + 3])))
    log("copy: the clipboard holds the %dx%d region of %s (scale %g), exactly" % (
        w, h, output.name, scale))
    return png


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


def ask_in_panel(s, program, output, desktop, toolbar, question, typed):
    """"问 AI" on the toolbar (its logical layout box) on `output`: the action panel opens
    where the toolbar stood, the question is typed into its composer (`typed(panel)` waits
    until it shows) and sent, and the panel grows by the stand-in cloud's streamed answer.
    The grown panel's logical layout box."""
    s.click(toolbar[0] + TOOLBAR_ASK[0], toolbar[1] + TOOLBAR_ASK[1])
    corner = ((toolbar[0] - output.x) * output.scale, (toolbar[1] - output.y) * output.scale)
    panel = panel_at(s, program, output, desktop, corner)
    s.save_screenshot("panel")
    s.click(panel[0] + 60, panel[1] + panel[3] - COMPOSER_INPUT_UP)
    s.type_text(question)
    typed(panel)
    s.key("Return")

    def answered():
        rect = panel_at(s, program, output, desktop, corner)
        return rect if rect[3] >= panel[3] + 60 else None
    grown = poll("the streamed answer", answered, 30, 0.3)
    s.save_screenshot("answered")
    return grown


def drag_panel(s, program, output, desktop, panel, by):
    """Drags the action panel (logical layout box `panel`) by its header by `by` (logical,
    left and up), in a few fast steps, and checks its corner moved exactly that far; its new
    corner, logical. (sway gives the points of a held pointer from where the panel was at
    the press: a panel that counted them from where it had moved to ran ahead.)"""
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
    # Its corner: what sway 1.7 drew of it on the way, right of and below it, may be left
    # on the screen too.
    check(box[:2] == want[:2],
          "the panel dragged by %s shows at %s, its corner not at %s" % (by, box, want[:2]))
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
        # Each output's desktop, pictured while the pointer is on the other one (where
        # it rests, it leaves a faint trace in the picture).
        s.pointer_move(first.x + POINTER_REST[0], first.y + POINTER_REST[1])
        shots = {second.name: settled_output(s, second.name)}
        s.pointer_move(second.x + POINTER_REST[0], second.y + POINTER_REST[1])
        shots[first.name] = settled_output(s, first.name)
        # And with the pointer parked in its corner, where the toolbar and the panel are
        # found by what differs from it.
        bare = {o.name: bare_output(s, o) for o in (first, second)}
        s.pointer_move(second.x + POINTER_REST[0], second.y + POINTER_REST[1])

        bindings = wayland_session.BindingEvents(s)
        program = Program(s, args)
        program.start()
        found = poll("the settings window", lambda: settings_window(s, program), 60, 0.1)
        log("settings window at", found)
        rect, output = found
        check(output == second.name, "the settings window is on %s, not %s"
              % (output, second.name))

        # Signed out: the form, once painted. Sign in by password.
        sign_in_by_password(s, rect, lambda region: logical_shot(s, region))
        s.save_screenshot("signed-in")
        log("signed in")

        # The user closes the settings window; the program stays.
        s.swaymsg('[title="^%s$"]' % SETTINGS_TITLE, "kill")
        poll("the settings window to close", lambda: settings_window(s, program) is None, 20, 0.1)

        def differences(output):
            """Where the output's picture differs from its desktop: the box, a pixel."""
            now = png_picture(s.screenshot(output=output.name), output.name)
            was = shots[output.name]
            if now.box != was.box:
                return "a picture of %s, not %s" % (now.box, was.box)
            spots = [(x, y) for y in range(0, was.box[3], 4) for x in range(0, was.box[2], 4)
                     if now.at(x, y) != was.at(x, y)]
            if not spots:
                return "none seen"
            xs, ys = [p[0] for p in spots], [p[1] for p in spots]
            return "in (%d, %d)-(%d, %d): %s, not %s" % (
                min(xs), min(ys), max(xs), max(ys), now.at(*spots[0]), was.at(*spots[0]))

        def capture_by_shortcut(name, chosen, other):
            """Ctrl+Shift+1 with the pointer resting on `chosen`: the picture there, dimmed,
            and `other` shows its desktop. Waits for both."""
            s.pointer_move(chosen.x + POINTER_REST[0], chosen.y + POINTER_REST[1])
            ran = len(bindings.ran_since(0))
            s.key("ctrl+shift+1")
            # Through sway's binding for the session, whose event reaches the program.
            command = poll("%s: sway to run the shortcut's binding" % name,
                           lambda: bindings.ran_since(ran), 20, 0.05)
            check(command == [SWAY_BINDING], "%s: the key ran %r" % (name, command))
            # The picture dimmed on the chosen output (the curtain's tint, then the
            # overlay page's dim layer), at points spread over the output.
            probes = [(chosen.pixel_width * (100 + 211 * i) // 2560,
                       chosen.pixel_height * (1300 - 97 * i) // 1440) for i in range(10)]
            seen = [None, None]
            # Compared by the means of small blocks, on every output. The overlay reaches
            # the scale 2 output's scale only after its first frame: a page that did not
            # draw its picture again then showed it blurred, or black around the little it
            # drew anew.
            n = NEAR_BLOCK * 2

            def block(picture, p, tint):
                pixels = [picture.at(p[0] + i, p[1] + j) for i in range(n) for j in range(n)]
                return tuple(round(sum(tint(c)[k] for c in pixels) / n ** 2) for k in range(3))

            def frozen():
                program.alive()
                seen[1] = s.screenshot(output=chosen.name)
                picture = png_picture(seen[1], chosen.name)
                seen[0] = [(block(picture, p, lambda c: c),
                            block(shots[chosen.name], p, dimmed)) for p in probes]
                return all(close_to(now, want, NEAR_BLOCK_TOLERANCE)
                           for now, want in seen[0]) or None

            def not_frozen(_):
                with open(os.path.join(s.artifacts, "%s-last-seen.png" % name), "wb") as f:
                    f.write(seen[1])
                return "%s: %s to show the dimmed picture (seen, wanted: %s; windows %s)" % (
                    name, chosen.name, seen[0], titled_windows(s))
            poll(not_frozen, frozen, 30, 0.1)
            poll(lambda _: "%s: %s to show its desktop (%s)" % (name, other.name,
                                                                 differences(other)),
                 lambda: png_picture(s.screenshot(output=other.name), other.name)
                 == shots[other.name], 20, 0.1)
            s.save_screenshot(name + "-frozen")

        def drag(start, end, output=second):
            drag_on(s, output, start, end)

        def copy(output, start, end):
            """Drags from `start` to `end` on `output` and copies the region: the PNG on
            the clipboard is the region, at the output's scale."""
            drag(start, end, output)
            box = toolbar_beside(s, program, output, bare[output.name], end)
            s.save_screenshot("toolbar-" + output.name)
            log("the toolbar stands at", box)
            copy_from_toolbar(s, output, box, shots[output.name], start, end)

        # Copy on the first output, then on the second: each capture's output is the one
        # the pointer rests on.
        capture_by_shortcut("copy-first", first, second)
        copy(first, (200, 150), (500, 350))
        program.no_files_left("copy-first")
        capture_by_shortcut("copy-second", second, first)
        copy(second, (200, 150), (500, 350))
        program.no_files_left("copy-second")

        # Ask: the panel opens beside the toolbar and the question reaches the cloud.
        capture_by_shortcut("ask", second, first)
        start, end = (300, 200), (600, 400)
        drag(start, end)
        box = toolbar_beside(s, program, second, bare[second.name], end)
        panel = ask_in_panel(s, program, second, bare[second.name], box, QUESTION,
                             lambda panel: settled(s, panel, "the question to be typed"))
        log("ask: the action panel took the question and grew by the cloud's answer")
        moved = drag_panel(s, program, second, bare[second.name], panel, (-100, -60))
        log("the panel moved by its header")
        composer = (moved[0] + 60, moved[1] + panel[3] - COMPOSER_INPUT_UP)
        s.click(*composer)
        leave_panel(s, program, second, bare[second.name],
                    (composer[0] - second.x, composer[1] - second.y))
        log("Esc in the panel: the toolbar came back beside the pointer and closed")
        program.no_files_left("ask")

        # Extract the text and copy it from the panel: text/plain, kept after the panel.
        capture_by_shortcut("extract", first, second)
        drag((200, 150), (500, 350), first)
        box = toolbar_beside(s, program, first, bare[first.name], (500, 350))
        s.click(box[0] + TOOLBAR_EXTRACT[0], box[1] + TOOLBAR_EXTRACT[1])
        corner = (box[0] - first.x, box[1] - first.y)
        panel = panel_at(s, program, first, bare[first.name], corner)
        right, bottom = panel[0] + panel[2], panel[1] + panel[3]
        s.click(right - EXTRACT_BUTTON[0], bottom - EXTRACT_BUTTON[1])

        def extracted():
            rect = panel_at(s, program, first, bare[first.name], corner)
            return rect if rect[3] >= panel[3] + 40 else None
        panel = poll("the extracted text in the panel", extracted, 30, 0.3)
        s.save_screenshot("extracted")
        right, bottom = panel[0] + panel[2], panel[1] + panel[3]
        copy_at = (right - COPY_TEXT_BUTTON[0], bottom - COPY_TEXT_BUTTON[1])

        def clipboard_text():
            """The clipboard's text as UTF-8, once it offers text/plain. (Asked for bare
            text/plain, GTK gives US-ASCII, the MIME default, with \\u escapes.)"""
            types = s.clipboard_types()
            if not {"text/plain", "text/plain;charset=utf-8"} <= set(types):
                return None
            done = s.run("wl-paste", "--no-newline", "--type", "text/plain;charset=utf-8")
            text = done.stdout.decode(errors="replace") if done.returncode == 0 else ""
            return text if text.startswith(EXTRACTED) else None
        s.click(*copy_at)
        copied = poll(lambda _: "the extracted text on the clipboard (it offers %s)"
                      % s.clipboard_types(), clipboard_text, 20, 0.2)
        log("extract: the clipboard holds the panel's text:", repr(copied))
        leave_panel(s, program, first, bare[first.name],
                    (copy_at[0] - first.x, copy_at[1] - first.y))
        program.no_files_left("extract")
        check(clipboard_text() == copied, "the copied text did not stay on the clipboard after "
              "the panel closed (it offers %s)" % s.clipboard_types())
        log("extract: the text stayed on the clipboard after the panel and the toolbar closed")

        # Another program's window full screen on the first output: every surface of the
        # capture shows above it, and it keeps its full screen.
        probe = Probe(s, args.probe, ["%d,%d" % (first.x + 10, first.y + 10)],
                      log_name="full-screen-probe")
        probe.expect("that it is up", lambda line: line.startswith("ready "), 30)

        def probe_full_screen(when):
            found = [w for w in s.windows() if w[0] == "kivo-e2e-wl-probe"]
            check(found and found[0][2] == first.name and found[0][4],
                  "%s: the probe is not full screen on %s (%s)" % (when, first.name, found))
            check(not [w for w in titled_windows(s) if w[0] == OVERLAY_TITLE],
                  "%s: the overlay is a window sway manages" % when)
        probe_full_screen("before the capture")
        s.pointer_move(second.x + POINTER_REST[0], second.y + POINTER_REST[1])
        desktops = (shots[first.name], bare[first.name])
        shots[first.name] = settled_output(s, first.name)
        bare[first.name] = bare_output(s, first)
        handed = program.handovers()
        probe_said = len(probe.lines)
        capture_by_shortcut("full-screen", first, second)
        poll("the curtain to hand over to the overlay",
             lambda: program.alive() or program.handovers() > handed or None, 30, 0.1)
        # The curtain has gone: what shows the frozen picture now is the overlay.
        frozen = png_picture(s.screenshot(output=first.name), first.name)
        spot = (first.pixel_width // 3, first.pixel_height // 3)
        check(close_to(frozen.at(*spot), dimmed(shots[first.name].at(*spot)), 2),
              "after the hand-over %s shows %s at %s, not the dimmed picture %s"
              % (first.name, frozen.at(*spot), spot, dimmed(shots[first.name].at(*spot))))
        probe_full_screen("with the overlay up")
        copy(first, (200, 150), (500, 350))
        program.no_files_left("full-screen")
        pressed = [line for line in probe.lines[probe_said:]
                   if line.startswith(("press", "release"))]
        check(not pressed, "the full-screen window got the capture's input: %s" % pressed)
        probe_full_screen("after the capture")
        log("full screen: the curtain, the overlay and the toolbar showed above the window")
        probe.quit()
        shots[first.name], bare[first.name] = desktops

        # Esc ends a capture: the desktop is back.
        capture_by_shortcut("escape", first, second)
        s.key("Escape")
        s.pointer_move(second.x + POINTER_REST[0], second.y + POINTER_REST[1])
        poll("the desktop back after Esc", lambda: png_picture(
            s.screenshot(output=first.name), first.name) == shots[first.name], 20, 0.1)
        log("Esc ended the capture")
        program.no_files_left("escape")

    return stages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return wayland_session.run_test(args.artifacts, {"pointer": args.pointer}, stages_of(args),
                                    TEST_DEADLINE_SECS, log)


if __name__ == "__main__":
    sys.exit(main())
