#!/usr/bin/env python3
"""The real kivo-rulo program under headless GNOME Shell 43: the shortcut, the screenshot
permission and the curtains.

A private keyring and the stand-in cloud; the program runs as a desktop launcher starts it,
in a scope named for its app id, so the portal knows it as com.kivo.rulo. A user's own
custom keybinding is there before it starts. Then, as a user meets it:

- at start the program's keybinding for Ctrl+Shift+1 is among the media keys' custom
  keybindings, running the forwarding start; the user's own entry is untouched;
- signed in by password in the settings window, the user closes that window, and another
  program's window (the probe, on the second output) has the focus. Ctrl+Shift+1 (pressed
  through Mutter's remote desktop, run by gsd-media-keys) starts a capture: its curtain takes
  the focus, so the shell shows its own dialog, which the test allows with the keys (Tab,
  Return); the permission store then holds the program's grant, written by the desktop; the
  frozen picture dims the whole output under the pointer, a drag selects, the toolbar shows;
  exactly where the placement rule puts it beside the release, and the shell's top bar
  above it still takes a click (its Activities button opens the Overview);
- a second capture, the pointer on the other output, asks nothing: that output is covered
  whole. A drag there over the probe's window shows the toolbar at the rule's rectangle on
  that output; "问 AI" opens the action panel at the toolbar's corner, whose question field
  takes the keys typed, and which grows by the stand-in cloud's answer, moved up by the
  rule; dragged by its header it follows the pointer exactly; a click beside it reaches the
  probe below;
- at quit (SIGTERM) the program's keybinding is gone and the user's own is as it was.

A capture the desktop refuses brings the settings window back with the failure text: the
behaviour tests on the simulated backend cover that (the shell here gives our curtain the
focus, so it does not refuse).

Usage: gnome_program_e2e.py --program PATH --cloud PATH --input PATH --artifacts DIR
"""

import argparse
import functools
import os
import select
import subprocess
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import gnome_session  # noqa: E402
import program_e2e  # noqa: E402
import wayland_session  # noqa: E402
from wayland_session import check, poll  # noqa: E402
from desktop_session import close_to, png_picture  # noqa: E402

# Below the CTest time-out, so the clean-up still runs. Every look at the screen is a picture
# from the portal, which a busy machine takes seconds to make: the run as a whole may take
# several times what it takes on a quiet one (each wait has its own time-out).
TEST_DEADLINE_SECS = 420
APP_ID = "com.kivo.rulo"
MEDIA_KEYS = "org.gnome.settings-daemon.plugins.media-keys"
CUSTOM = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding"
KEYBINDINGS = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/"
OURS = KEYBINDINGS + "com_kivo_rulo/"
USERS = KEYBINDINGS + "custom0/"
USERS_ENTRY = {"name": "'Terminal'", "command": "'true'", "binding": "'<Super>t'"}

# What the package installs, as the shell needs it to know the program's windows.
DESKTOP_FILE = """[Desktop Entry]
Type=Application
Name=Kivo Rulo
Exec={bin}/kivo-rulo
Terminal=false
"""

TOP_BAR = 40  # rows of the primary monitor the shell's top bar and its clock may change
# The settings window's 开始截图 button (from its left and above its bottom edge), a point of
# its background and that background's colour.
CAPTURE_BUTTON = (300, 61)
CAPTURE_BUTTON_BACK = (265, 73)
ACCENT_SOFT = (0xE8, 0xF4, 0xED)
ACTIVITIES = (40, 14)  # the top bar's Activities button on the primary output
CLOSE_BUTTON = (-22, 22)  # the settings window's close button, from its top right corner


def log(*parts):
    # The clock of the program's timing lines (kivo-timing ... at=), to read the two together.
    print("e2e-gnome-program: [at=%.0f]" % (time.monotonic() * 1000), *parts, flush=True)


class GnomeProgram(program_e2e.Program):
    """The program as the desktop starts it: in its app scope, from a copy uid 65534 runs."""

    def start(self):
        self.start_keyring()
        url = self.start_cloud()
        self.env = self.s.program_env(KIVO_CLOUD_BASE_URL=url, KIVO_TRACE_TIMING="1")
        self.path = self.s.reachable(self.args.program)  # where the desktop file says
        self.process = self.s.spawn_as_app(APP_ID, [self.path], log_name="kivo-rulo",
                                           env=self.env)


def picture(s):
    return png_picture(s.screenshot(), "the screen")


def still_picture(s, what):
    """The screen once two pictures in a row are alike (the shell's banners have gone)."""
    last = [None]

    def same():
        now = picture(s)
        alike = last[0] is not None and now.raw == last[0].raw
        last[0] = now
        return now if alike else None
    return poll(lambda _: "%s to be still" % what, same, 30, 0.5)


def changed_box(now, before, area):
    """The bounding box (x, y, w, h) of the pixels in `area` that differ; None if none do."""
    ax, ay, aw, ah = area
    width = now.box[2]
    rows = []
    for y in range(ay, ay + ah):
        start = (y * width + ax) * 3
        if now.raw[start:start + aw * 3] != before.raw[start:start + aw * 3]:
            rows.append(y)
    if not rows:
        return None
    left, right = ax + aw, ax
    for y in rows:
        start = (y * width + ax) * 3
        a, b = now.raw[start:start + aw * 3], before.raw[start:start + aw * 3]
        for x in range(aw):
            if a[x * 3:x * 3 + 3] != b[x * 3:x * 3 + 3]:
                left = min(left, ax + x)
                break
        for x in range(aw - 1, -1, -1):
            if a[x * 3:x * 3 + 3] != b[x * 3:x * 3 + 3]:
                right = max(right, ax + x)
                break
    return left, rows[0], right - left + 1, rows[-1] - rows[0] + 1


def changes(s, box, point, what, act):
    """Does `act` until the window's pixel at `point` changes (the page took it)."""
    x, y = box[0] + point[0], box[1] + point[1]
    before = picture(s).at(x, y)

    def changed():
        act()
        return picture(s).at(x, y) != before or None
    poll(lambda _: what, changed, 20, 0.3)


def settled(s, region, what):
    """Waits until two pictures of the region in a row are alike: keys typed are shown."""
    last = [None]

    def same():
        now = picture(s)
        rx, ry, rw, rh = region
        rows = [now.raw[((ry + r) * now.box[2] + rx) * 3:((ry + r) * now.box[2] + rx + rw) * 3]
                for r in range(rh)]
        alike = rows == last[0]
        last[0] = rows
        return alike or None
    poll(lambda _: what, same, 20, 0.2)


def sign_in(s, box):
    """Signs in by password, as the sway test does."""
    x, y, w, h = box
    poll("the sign-in form", lambda: close_to(picture(s).at(x + program_e2e.FIELD_LOW[0],
                                                            y + program_e2e.FIELD_LOW[1]),
                                              program_e2e.QUIET, 3) or None, 60, 0.2)
    changes(s, box, program_e2e.TAB_UNDERLINE, "the password tab to be chosen",
            lambda: s.click(x + program_e2e.TAB_PASSWORD[0], y + program_e2e.TAB_PASSWORD[1]))
    changes(s, box, program_e2e.FIELD_EDGE, "the number field to take the focus",
            lambda: s.click(x + program_e2e.PHONE_FIELD[0], y + program_e2e.PHONE_FIELD[1]))
    s.type_text(program_e2e.PHONE)
    settled(s, (x + 20, y + 90, 240, 36), "the number to be typed")
    changes(s, box, (program_e2e.FIELD_EDGE[0], program_e2e.SECOND_FIELD[1]),
            "the password field to take the focus",
            lambda: s.click(x + program_e2e.SECOND_FIELD[0], y + program_e2e.SECOND_FIELD[1]))
    s.type_text(program_e2e.PASSWORD)
    settled(s, (x + 20, y + 133, 240, 36), "the password to be typed")
    s.key("Return")
    poll("the keyring to hold the session", lambda: s.run(
        "secret-tool", "lookup", *program_e2e.CREDENTIAL).returncode == 0, 30, 0.2)
    log("signed in")


def signed_in_box(s, desktop, first):
    """The settings window once it shows the capture button, and the button's middle: the
    window's height follows its content (a failure text makes it taller)."""
    now = picture(s)
    found = window_box(now, desktop, first)
    if not found:
        return None
    x, y, w, h = found
    column = x + CAPTURE_BUTTON_BACK[0]
    rows = [yy for yy in range(y + h - 120, y + h - 20)
            if close_to(now.at(column, yy), ACCENT_SOFT, 4)]
    if not rows:
        return None
    return found, (x + CAPTURE_BUTTON[0], (rows[0] + rows[-1]) // 2)


# What the last look at the first output saw change, for a failure's message.
last_change = [None]


def seen_change():
    return "(what changed on the first output: %s)" % (last_change[0],)


def window_box(now, desktop, first):
    """The settings window's rectangle on the first output, from what changed there; None
    while what changed is not its width (a banner of the shell, say)."""
    found = changed_box(now, desktop,
                        (first.x, first.y + TOP_BAR, first.width, first.height - TOP_BAR))
    last_change[0] = found
    return found if found and found[2] == program_e2e.SETTINGS_SIZE[0] else None


def dimmed_whole(s, output, desktop, program, what):
    """Waits until the frozen picture dims the whole output, edges and corners too (its
    curtain covers it, the top bar included)."""
    xs = [output.x, output.x + output.width // 3, output.x + output.width * 2 // 3,
          output.x + output.width - 1]
    ys = [output.y, output.y + output.height // 2, output.y + output.height - 1]
    points = [(x, y) for x in xs for y in ys if sum(desktop.at(x, y)) > 120]
    seen = [None]

    def dimmed():
        program.alive()
        now = picture(s)
        seen[0] = [(p, now.at(*p), desktop.at(*p)) for p in points
                   if sum(now.at(*p)) + 40 >= sum(desktop.at(*p))][:3]
        return not seen[0] or None
    poll(lambda _: "%s to dim all of %s (not at %s)" % (what, output.name, seen[0]),
         dimmed, 30, 0.2)


def drag(s, start, end):
    s.pointer_move(*start)
    s.pointer_press()
    for step in (0.3, 0.7, 1.0):
        s.pointer_move(round(start[0] + (end[0] - start[0]) * step),
                       round(start[1] + (end[1] - start[1]) * step))
    s.pointer_release()


def toolbar_box(s, desktop, first):
    """The toolbar's rectangle on the first output once it is there alone."""
    found = changed_box(picture(s), desktop,
                        (first.x, first.y + TOP_BAR, first.width, first.height - TOP_BAR))
    last_change[0] = found
    return found if found and found[2:] == program_e2e.TOOLBAR_SIZE else None


def changed_on(s, before, output, wide=0):
    """What differs from `before` on the output (outside the top bar's rows) once it is at
    least `wide` pixels wide and still for two pictures in a row."""
    area = (output.x, output.y + TOP_BAR, output.width, output.height - TOP_BAR)
    last = [None]

    def still():
        box = changed_box(picture(s), before, area)
        alike = box is not None and box == last[0] and box[2] >= wide
        last[0] = box
        return box if alike else None
    return poll(lambda _: "a still change on %s (%s)" % (output.name, last[0]), still, 30, 0.3)


def toolbar_where_the_rule_puts_it(s, before, output, release):
    """The toolbar's rectangle, checked to be exactly the placement rule's beside the release
    point (the desktop's logical pixels; the outputs are at scale 1)."""
    x, y = program_e2e.toolbar_corner((release[0] - output.x, release[1] - output.y),
                                      (output.width, output.height), 1)
    want = (output.x + x, output.y + y) + program_e2e.TOOLBAR_SIZE
    # The pointer stays at the release: the program places the toolbar where it sees it
    # when it shows it (the shell's pictures leave the pointer out).
    found = changed_on(s, before, output, program_e2e.TOOLBAR_SIZE[0])
    log("the toolbar stands at", found, "; the rule puts it at", want)
    check(found == want, "the toolbar stands at %s, not at %s" % (found, want))
    return found


def panel_rect(output, toolbar, height):
    """Where the rule puts an action panel of that height opened from the toolbar: at the
    toolbar's corner, moved up only as far as it must to stay 12 pixels above the output's
    bottom edge (the panel is far from the right edge here)."""
    top = max(min(toolbar[1] - output.y, output.height - height - 12), 0)
    return toolbar[0], output.y + top, program_e2e.PANEL_WIDTH, height


def probe_press(probe, at, what):
    """Waits for the probe's report of a press at `at` (its own surface's point)."""
    want = ("press 1 %.1f %.1f" % at).encode()
    fd = probe.stdout.fileno()
    heard = [b""]

    def pressed():
        # Straight from the pipe: what its reader already holds is from before.
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            heard[0] += chunk
        return want in heard[0].split(b"\n") or None
    poll(lambda _: "%s to reach the probe (%s)" % (what, want.decode()), pressed, 20, 0.1)


def permission(s):
    """The permission store's screenshot entry (read only: the desktop writes it)."""
    done = s.run("gdbus", "call", "--session", "--dest", "org.freedesktop.impl.portal."
                 "PermissionStore", "--object-path", "/org/freedesktop/impl/portal/"
                 "PermissionStore", "--method", "org.freedesktop.impl.portal.PermissionStore."
                 "Lookup", "screenshot", "screenshot")
    return done.stdout.decode(errors="replace") if done.returncode == 0 else ""


def keybindings(s):
    listed = s.gsettings("get", MEDIA_KEYS, "custom-keybindings")
    return [p.strip(" '") for p in listed.strip("@as []").split(",") if p.strip(" '")]


def entry(s, path):
    return {key: s.gsettings("get", "%s:%s" % (CUSTOM, path), key)
            for key in ("name", "command", "binding")}


def stages_of(args):
    def stages(s):
        first, second = s.outputs()
        # The user's own binding, there before the program.
        for key, value in USERS_ENTRY.items():
            s.gsettings("set", "%s:%s" % (CUSTOM, USERS), key, value)
        s.gsettings("set", MEDIA_KEYS, "custom-keybindings", "['%s']" % USERS)
        desktop = still_picture(s, "the desktop")

        program = GnomeProgram(s, args)
        program.start()

        # The keybinding, added at start beside the user's.
        poll("the program's keybinding", lambda: program.alive() or OURS in keybindings(s),
             30, 0.2)
        check(keybindings(s) == [USERS, OURS], "the custom keybindings are %s" % keybindings(s))
        ours = entry(s, OURS)
        check(ours["binding"] == "'<Control><Shift>1'", "the program bound %s" % ours["binding"])
        check(ours["command"][1:-1] == "'%s' --capture" % program.path,
              "the keybinding runs %s" % ours["command"])
        check(entry(s, USERS) == USERS_ENTRY, "the user's keybinding is now %s" % entry(s, USERS))
        log("keybinding:", ours)

        # The settings window, in the middle of the first output.
        def settings_box():
            program.alive()
            return window_box(picture(s), desktop, first)
        box = poll(lambda _: "the settings window " + seen_change(), settings_box, 60, 0.2)
        log("settings window at", box)
        sign_in(s, box)
        s.save_screenshot("signed-in")

        # The user closes the window: nothing of ours has the focus.
        box, _ = poll("the signed-in settings window",
                      lambda: signed_in_box(s, desktop, first), 30, 0.2)
        s.click(box[0] + box[2] + CLOSE_BUTTON[0], box[1] + CLOSE_BUTTON[1])
        poll("the settings window to close", lambda: settings_box() is None, 20, 0.2)

        # Another program's window has the focus, on the second output.
        probe = s.spawn([s.reachable(args.probe), "%d,%d" % (second.x + 100, second.y + 100)],
                        log_name="probe", stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        check(probe.stdout.readline().startswith(b"ready"), "the other program did not start")
        s.click(second.x + 200, second.y + 200)
        covered = still_picture(s, "the probe's output")  # the probe fills the second output

        # Ctrl+Shift+1: gsd-media-keys runs the forwarding start; the first output's curtain
        # is the one the pointer is on. The curtain takes the focus, so the shell asks.
        s.pointer_move(first.x + 700, first.y + 200)
        s.key("ctrl+shift+1")
        s.answer_access_dialog()
        s.after_portal_request("the shortcut's capture")
        log("the shell's dialog allowed the capture")
        check(APP_ID in permission(s), "the permission store holds %s" % permission(s))

        dimmed_whole(s, first, covered, program, "the shortcut's capture")
        s.save_screenshot("frozen-first")
        start, end = (first.x + 500, first.y + 300), (first.x + 900, first.y + 560)
        log("dragging on the first output")
        drag(s, start, end)
        toolbar = poll(lambda _: "the toolbar " + seen_change(),
                       lambda: program.alive() or toolbar_box(s, covered, first), 30, 0.2)
        s.save_screenshot("toolbar")
        toolbar = toolbar_where_the_rule_puts_it(s, covered, first, end)
        # The top bar above the toolbar's window still takes the click.
        s.click(first.x + ACTIVITIES[0], first.y + ACTIVITIES[1])
        poll("the top bar's click to open the Overview", lambda: s.overview_active() or None,
             20, 0.2)
        s.key("Escape")
        poll("the shell to leave the Overview", lambda: not s.overview_active(), 20, 0.2)
        check(toolbar_where_the_rule_puts_it(s, covered, first, end) == toolbar,
              "the toolbar moved while the Overview showed")
        s.pointer_move(*end)
        # Its close button, at the right end.
        s.click(toolbar[0] + program_e2e.TOOLBAR_SIZE[0] - 41, toolbar[1] + 21)
        poll("the toolbar to go", lambda: toolbar_box(s, covered, first) is None, 20, 0.2)

        # The second output, no dialog now: the curtain covers it whole.
        s.pointer_move(second.x + 600, second.y + 400)
        s.key("ctrl+shift+1")
        s.after_portal_request("the second capture")
        dimmed_whole(s, second, covered, program, "the second capture")
        s.save_screenshot("frozen-second")
        check(not s.access_dialogs(), "the shell asked again")
        start, end = (second.x + 300, second.y + 200), (second.x + 700, second.y + 420)
        drag(s, start, end)
        toolbar = toolbar_where_the_rule_puts_it(s, covered, second, end)
        s.save_screenshot("toolbar-second")

        # The action panel at the toolbar's corner; its question field takes the keys.
        s.click(toolbar[0] + program_e2e.TOOLBAR_ASK[0], toolbar[1] + program_e2e.TOOLBAR_ASK[1])
        panel = changed_on(s, covered, second, program_e2e.TOOLBAR_SIZE[0] + 1)
        log("the action panel stands at", panel)
        check(panel[:3] == panel_rect(second, toolbar, panel[3])[:3],
              "the action panel stands at %s, not at %s" % (panel, panel_rect(second, toolbar,
                                                                                panel[3])))
        s.save_screenshot("panel")
        field = (panel[0] + 60, panel[1] + panel[3] - program_e2e.COMPOSER_INPUT_UP)
        s.click(*field)
        empty = picture(s)
        s.type_text("what is in this capture")
        row = (panel[0] + 20, field[1] - 12, panel[2] - 100, 24)
        poll("the question to show in the panel's field",
             lambda: changed_box(picture(s), empty, row) is not None or None, 20, 0.2)
        settled(s, row, "the question to be typed")
        s.key("Return")
        grown = poll("the streamed answer", lambda: program.alive() or (
            lambda box: box if box[3] >= panel[3] + 60 else None)(
                changed_on(s, covered, second, program_e2e.TOOLBAR_SIZE[0] + 1)), 30, 0.3)
        log("the answered panel stands at", grown)
        check(grown == panel_rect(second, toolbar, grown[3]),
              "the answered panel stands at %s, not at %s" % (grown, panel_rect(second, toolbar,
                                                                                grown[3])))
        s.save_screenshot("answered")

        # Dragged by its header, it follows the pointer exactly.
        grab = (grown[0] + program_e2e.PANEL_HEADER[0], grown[1] + program_e2e.PANEL_HEADER[1])
        by = (-300, -150)
        s.pointer_move(*grab)
        s.pointer_press()
        for step in (0.25, 0.5, 0.75, 1.0):
            s.pointer_move(round(grab[0] + by[0] * step), round(grab[1] + by[1] * step))
        s.pointer_release()
        want = (grown[0] + by[0], grown[1] + by[1]) + grown[2:]
        dragged = poll("the panel dragged to %s" % (want,), lambda: (
            lambda box: box if box == want else None)(changed_on(s, covered, second)), 20, 0.3)
        log("the dragged panel stands at", dragged)
        grown = dragged

        # Beside the panel the probe below takes the click.
        beside = (grown[0] + grown[2] + 40, grown[1] + 10)
        s.click(*beside)
        probe_press(probe, (beside[0] - second.x, beside[1] - second.y), "a click beside the panel")
        log("a click beside the panel reached the window below")
        s.save_screenshot("clicked-beside")

        # Quit: the keybinding goes, the user's stays.
        program.process.send_signal(signal.SIGTERM)
        program.process.wait(timeout=30)
        check(keybindings(s) == [USERS], "after quit the custom keybindings are %s"
              % keybindings(s))
        check(entry(s, USERS) == USERS_ENTRY, "the user's keybinding is now %s" % entry(s, USERS))
        log("quit: the program's keybinding is gone, the user's is as it was")

    return stages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--input", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    tools = {"input": args.input, "program": args.program, "probe": args.probe}
    return wayland_session.run_test(args.artifacts, tools, stages_of(args),
                                    TEST_DEADLINE_SECS, log,
                                    session_class=functools.partial(
                                        gnome_session.GnomeSession,
                                        applications=[(APP_ID + ".desktop", DESKTOP_FILE)]))


if __name__ == "__main__":
    sys.exit(main())
