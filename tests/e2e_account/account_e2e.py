#!/usr/bin/env python3
"""End-to-end test of signing in through the real kivo-rulo program.

A private X server, a private D-Bus session with an unlocked GNOME keyring,
the local stand-in cloud (kivo-dev-cloud) and the program, driven the way a
user drives it:

  1. the settings window shows the sign-in form; an SMS code is requested,
     read from the cloud's console and typed in: the window shows the account
     and the keyring holds the session of that number;
  2. the program ends on SIGTERM and starts again: the account is still shown,
     read back from the keyring;
  3. sign-out from the account view: the form is back, the keyring item gone;
  4. signed out, a capture's "问 AI" leads to the settings window; a wrong
     password is refused there with the action still pending, and the right
     one opens the action panel in its place.

Nothing the program writes may contain the code, the passwords or the tokens.
Screenshots of every stage go to the artifacts folder.

Usage: account_e2e.py --program PATH --cloud PATH --artifacts DIR
Standard library only.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SCREEN_W, SCREEN_H = 1920, 1080
SETTINGS_TITLE = "Kivo Rulo 设置"
OVERLAY_TITLE = "Kivo Rulo Capture"
PANEL_TITLE = "Kivo Rulo"  # the toolbar's and the action panel's title alike
TOOLBAR_SIZE = (240, 42)
PANEL_WIDTH = 360

# The settings window's height on the sign-in form, before and with an error
# line, and on the account view: the window follows what its page asks for,
# shorter heights included.
HEIGHT_SIGNED_OUT = 248
HEIGHT_SIGNED_OUT_ERROR = 272
HEIGHT_SIGNED_IN = 246

# Access tokens of the stand-in cloud live just over the program's refresh
# margin, so the test can make a refresh due within seconds.
TOKEN_TTL = 124
PANEL_CLOSE = (336, 22)  # the action panel's close button, from its top-left corner
REFRESH_MARGIN_SECS = 120

# The page's colours (web/src/styles/global.css) that tell its states apart.
QUIET = (0xF2, 0xF5, 0xF3)  # an idle input field
ACCENT_SOFT = (0xE8, 0xF4, 0xED)  # the account avatar
SURFACE = (0xFF, 0xFF, 0xFF)

# The screen behind the windows: a checkerboard of 16 px squares in two
# colours, so the captured selection can be recognised in the action panel.
CHECKER_FG = (0x2F, 0x6F, 0x9F)
CHECKER_BG = (0xE0, 0xA0, 0x40)
CHECKER_CELL = 16
DIM_PROBE = (700, 700)  # a point of the overlay away from its hint


def checker_at(x, y):
    return CHECKER_FG if ((x // CHECKER_CELL) + (y // CHECKER_CELL)) % 2 else CHECKER_BG


def dimmed(colour):
    """The overlay's dimming layer over a colour (the page's 87/255 of dark green-grey)."""
    return tuple(round(c * (1 - 87 / 255) + d * 87 / 255) for c, d in zip(colour, (9, 13, 11)))


SMS_NUMBER = "13912345678"
PASSWORD_NUMBER = "13787654321"
PASSWORD = "e2e-pass-4711"

CREDENTIAL = ("service", "com.kivo.rulo", "account", "kivo-cloud-session")
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs


def log(*parts):
    print("e2e-account:", *parts, flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def close_to(seen, want, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(seen, want))


def poll(what, probe, timeout, interval=0.1):
    """Calls probe until it returns something true; that value, or a Failure naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %g s waiting for %s" % (timeout, what))
        time.sleep(interval)


# --- settings window layout (page pixels from the window's top left) ---------
# Header 44 px; the form's padding 6 px; tabs 27 px + 13 px; fields 36 px with
# 7 px between; the code button 74 px wide at the right padding; the submit
# row 10 px below. The account view: a 48 px row under an 8 px padding.

TAB_PASSWORD = (112, 63)
PHONE_FIELD = (60, 108)
SECOND_FIELD = (60, 151)  # the code field or the password box
SECOND_FIELD_LOW = 164  # a row of it below its text
FIELD_GAP = 130  # between the two fields
SEND_CODE_CORNERS = [(272, 140), (338, 162)]  # inside the button, clear of its text
SUBMIT_CORNERS = [(288, 183), (338, 204)]
SEND_CODE_BUTTON = (305, 151)
SUBMIT_BUTTON = (313, 194)
AVATAR_POINTS = [(22, 63), (35, 63), (48, 63), (22, 89), (48, 89)]  # around its letter
LOGOUT_BUTTON = (323, 76)
CLOSE_BUTTON = (335, 22)  # the header's X

# The toolbar's first button, "问 AI", at its left end.
TOOLBAR_ASK = (34, 21)


class Session:
    def __init__(self, args):
        self.args = args
        self.artifacts = os.path.abspath(args.artifacts)
        os.makedirs(self.artifacts, exist_ok=True)
        for name in os.listdir(self.artifacts):  # what an earlier run left
            if name.endswith(".png") or name.endswith(".stderr.txt"):
                os.remove(os.path.join(self.artifacts, name))
        # The private home and environment come from the outer run, which made
        # the session bus with them, so that whatever the bus starts (the
        # accessibility bus of the web process, a keyring) stays inside too.
        self.home = args.home
        self.env = dict(os.environ)
        self.xvfb = None
        self.keyring = None
        self.cloud = None
        self.cloud_lines = []  # the cloud's stderr, as read
        self.cloud_cv = threading.Condition()
        self.program = None
        self.program_runs = 0
        self.stage = 0
        # Everything secret the test typed or saw, to be looked for in the program's output.
        self.secrets = {PASSWORD, "kivo-dev-password"}

    # --- processes ---

    def run(self, *command, input_bytes=None, timeout=20):
        return subprocess.run(list(command), env=self.env, input=input_bytes, capture_output=True,
                              timeout=timeout)

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             "%dx%dx24" % (SCREEN_W, SCREEN_H), "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        check(number.strip(), "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()
        log("Xvfb on", self.env["DISPLAY"])

    def paint_root(self):
        side = CHECKER_CELL * 2
        rows = []
        for y in range(side):
            bits = [((x // CHECKER_CELL) + (y // CHECKER_CELL)) % 2 for x in range(side)]
            # XBM: least significant bit first, eight pixels a byte.
            rows.extend(sum(bit << i for i, bit in enumerate(bits[at:at + 8]))
                        for at in range(0, side, 8))
        path = os.path.join(self.home, "checker.xbm")
        with open(path, "w") as f:
            f.write("#define checker_width %d\n#define checker_height %d\n" % (side, side))
            # Short lines: the X library reads the file in lines of at most 255 bytes.
            f.write("static unsigned char checker_bits[] = {\n%s};\n"
                    % ",\n".join("0x%02x" % b for b in rows))
        painted = self.run("xsetroot", "-bitmap", path, "-fg", "#%02x%02x%02x" % CHECKER_FG,
                           "-bg", "#%02x%02x%02x" % CHECKER_BG)
        check(painted.returncode == 0, "xsetroot could not paint the screen")

    def start_keyring(self):
        # In the foreground, so that it is this test's own child to end. The
        # password on stdin creates and unlocks the "login" collection.
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.keyring.stdin.write(b"kivo-e2e-account")
        self.keyring.stdin.close()
        # It prints its control variable once it has started. Until it also owns
        # the Secret Service name, a client would have the bus start a second,
        # password-less daemon that can only prompt; so no client before that.
        ready = threading.Event()
        threading.Thread(target=lambda: (self.keyring.stdout.readline(), ready.set(),
                                         self.keyring.stdout.read()), daemon=True).start()
        check(ready.wait(15), "gnome-keyring-daemon did not start")

        def owned():
            reply = self.run("dbus-send", "--session", "--print-reply",
                             "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets")
            return reply.returncode == 0 and "boolean true" in reply.stdout.decode()
        poll("the keyring to own the Secret Service name", owned, 15, interval=0.05)

        def usable():
            probe = self.run("secret-tool", "store", "--label=kivo-e2e", "kivo-e2e", "probe",
                             input_bytes=b"ok")
            return probe.returncode == 0
        poll("the keyring to take an item", usable, 15, interval=0.2)
        log("keyring unlocked")

    def start_cloud(self):
        command = [self.args.cloud, "--password-for", "%s=%s" % (PASSWORD_NUMBER, PASSWORD),
                   "--token-ttl", str(TOKEN_TTL)]
        self.cloud = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, start_new_session=True)
        first = []
        got_first = threading.Event()

        def read_stdout():
            first.append(self.cloud.stdout.readline().decode(errors="replace").strip())
            got_first.set()
            for _ in self.cloud.stdout:  # keep the pipe drained
                pass

        def read_stderr():
            for raw in self.cloud.stderr:
                with self.cloud_cv:
                    self.cloud_lines.append(raw.decode(errors="replace").rstrip("\n"))
                    self.cloud_cv.notify_all()

        threading.Thread(target=read_stdout, daemon=True).start()
        threading.Thread(target=read_stderr, daemon=True).start()
        check(got_first.wait(15), "kivo-dev-cloud printed nothing")
        match = re.fullmatch(r"KIVO_CLOUD_BASE_URL=(http://127\.0\.0\.1:\d+/v1)", first[0])
        check(match, "unexpected first line from kivo-dev-cloud: %r" % first[0])
        self.env["KIVO_CLOUD_BASE_URL"] = match.group(1)
        log("cloud at", match.group(1))

    def wait_sms_code(self, number, after, timeout=15):
        """The code the cloud printed for `number` in a line past index `after`."""
        pattern = re.compile(r"kivo-dev-cloud: SMS code for %s: (\d{6})$" % number)
        deadline = time.monotonic() + timeout
        with self.cloud_cv:
            while True:
                for line in self.cloud_lines[after:]:
                    found = pattern.search(line)
                    if found:
                        return found.group(1)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise Failure("the cloud printed no SMS code for the number")
                self.cloud_cv.wait(left)

    def cloud_line_count(self):
        with self.cloud_cv:
            return len(self.cloud_lines)

    def start_program(self):
        self.program_runs += 1
        path = os.path.join(self.artifacts, "kivo-rulo-%d.stderr.txt" % self.program_runs)
        with open(path, "wb") as stderr:
            self.program = subprocess.Popen([self.args.program], env=self.env,
                                            stdout=stderr, stderr=subprocess.STDOUT,
                                            start_new_session=True)

    def stop_program(self):
        """Ends the program as the session would: SIGTERM, which it takes as quitting."""
        self.program.send_signal(signal.SIGTERM)
        try:
            code = self.program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            raise Failure("the program did not end within 20 s of SIGTERM")
        check(code == 0, "the program ended with %d after SIGTERM" % code)
        # Its web processes go with it; the next start must not meet them.
        end_group(self.program, wait_only=True)
        self.program = None

    def stop(self):
        for process in (self.program, self.cloud, self.keyring, self.xvfb):
            if process is not None:
                end_group(process)

    # --- the screen ---

    def xdotool(self, *args):
        return self.run("xdotool", *args).stdout.decode()

    def windows(self, title):
        out = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % re.escape(title))
        return [w for w in out.split() if w]

    def geometry(self, window):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                values[key] = int(value)
        if not {"X", "Y", "WIDTH", "HEIGHT"} <= values.keys():
            return None  # gone meanwhile
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def alive(self):
        if self.program is None or self.program.poll() is not None:
            raise Failure("the program ended (code %s)"
                          % (self.program.returncode if self.program else "SIGTERM"))

    def wait_window(self, title, present=True, timeout=20, size=None):
        """The one visible window of that title (and size); or, present=False, until none is."""
        def probe():
            self.alive()
            found = []
            for window in self.windows(title):
                geometry = self.geometry(window)
                if geometry and (size is None or geometry[2:] == size):
                    found.append((window, geometry))
            if present:
                return found[0] if len(found) == 1 else None
            return not found
        return poll("window %r%s to %s" % (title, "" if size is None else " %dx%d" % size,
                                           "appear" if present else "go"), probe, timeout, 0.05)

    def settings(self, height=None, timeout=20):
        """The settings window, once it has the height its page asked for."""
        def probe():
            self.alive()
            found = self.windows(SETTINGS_TITLE)
            if len(found) != 1:
                return None
            geometry = self.geometry(found[0])
            if geometry is None or (height is not None and geometry[3] != height):
                return None
            return found[0], geometry
        return poll("the settings window%s" % ("" if height is None else " %d px high" % height),
                    probe, timeout, 0.05)

    def pixels(self, box):
        """Raw RGB of a screen rectangle (x, y, w, h)."""
        x, y, w, h = box
        out = self.run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                       "-depth", "8", "rgb:-").stdout
        check(len(out) == w * h * 3, "screen grab of %s gave %d bytes" % (box, len(out)))
        return out

    def pixel(self, at):
        return tuple(self.pixels((at[0], at[1], 1, 1)))

    def screenshot(self, name, box=None):
        """Saves the screen, and the window at `box` on its own, as the next stage's pictures."""
        self.stage += 1
        base = os.path.join(self.artifacts, "%02d-%s" % (self.stage, name))
        self.run("import", "-window", "root", base + ".png")
        if box:
            x, y, w, h = box
            self.run("import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                     "+repage", base + "-window.png")

    def click(self, window_geometry, at):
        x, y = window_geometry[0] + at[0], window_geometry[1] + at[1]
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
        self.xdotool("click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "15", text)

    def key(self, name):
        self.xdotool("key", name)

    # --- the keyring ---

    def stored_session(self):
        """The session the program stored, parsed; None without one. Never printed."""
        found = self.run("secret-tool", "search", *CREDENTIAL)
        # secret-tool lists the item's label on stdout and its attributes on stderr.
        listing = (found.stdout + found.stderr).decode(errors="replace")
        listed = "attribute.account = kivo-cloud-session" in listing
        check(not listed or "label = kivo-cloud-session.com.kivo.rulo" in listing,
              "the stored session's item has another label")
        value = self.run("secret-tool", "lookup", *CREDENTIAL)
        if not listed:
            check(value.returncode != 0 or not value.stdout,
                  "secret-tool lookup finds the session that search does not list")
            return None
        check(value.returncode == 0, "secret-tool lists the session but cannot read it")
        try:
            session = json.loads(value.stdout.decode("utf-16-le"))
        except (UnicodeDecodeError, ValueError):
            raise Failure("the stored session is not JSON in UTF-16")
        check(isinstance(session, dict) and isinstance(session.get("user"), dict),
              "the stored session has no user")
        for key in ("accessToken", "refreshToken"):
            if isinstance(session.get(key), str) and session[key]:
                self.secrets.add(session[key])
        return session


def end_group(process, wait_only=False):
    """Ends a child started in its own session, with whatever it started there."""
    try:
        if not wait_only and process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


# --- what the settings page shows ---------------------------------------------


def all_close(s, geometry, points, colour):
    """Whether every one of these window points shows the colour. Pages are painted in
    software, so their colours come out exact; a tight tolerance keeps the GTK window's
    own grey background (shown until the page paints) from passing for a field."""
    x, y, w, h = geometry
    raw = s.pixels((x, y, w, h))
    return all(close_to(raw[(py * w + px) * 3:(py * w + px) * 3 + 3], colour, tolerance=2)
               for px, py in points)


def shows_form(s, geometry):
    """The sign-in form: the field under the number's, and the white gap above it."""
    return (all_close(s, geometry, [(x, SECOND_FIELD_LOW) for x in range(25, 251, 25)], QUIET)
            and all_close(s, geometry, [(x, FIELD_GAP) for x in range(25, 251, 25)], SURFACE))


def shows_account(s, geometry):
    """The account view: the avatar's square on the white page."""
    return (all_close(s, geometry, AVATAR_POINTS, ACCENT_SOFT)
            and all_close(s, geometry, [(8, 76), (100, 120)], SURFACE))


def button_enabled(s, geometry, corners):
    """An enabled form button has the soft accent colour; a disabled one the quiet grey."""
    return all_close(s, geometry, corners, ACCENT_SOFT)


def expect_painted(s, geometry, what):
    """Not a blank web view: many colours, mostly the page's white surface."""
    x, y, w, h = geometry
    raw = s.pixels((x, y, w, h))
    colours = collections.Counter(raw[i:i + 3] for i in range(0, len(raw), 3))
    common, count = colours.most_common(1)[0]
    check(len(colours) > 20, "%s looks blank: %d colours" % (what, len(colours)))
    check(close_to(tuple(common), SURFACE) and count > w * h // 3,
          "%s is not mostly the page's surface (%s)" % (what, tuple(common)))


def wait_form(s, height=None):
    window, geometry = s.settings(height)
    poll("the sign-in form to be painted", lambda: shows_form(s, geometry), 15)
    return window, geometry


def wait_account(s):
    window, geometry = s.settings(HEIGHT_SIGNED_IN)
    poll("the account view to be painted", lambda: shows_account(s, geometry), 15)
    expect_painted(s, geometry, "the account view")
    return window, geometry


def expect_signed_in_as(s, number):
    session = s.stored_session()
    check(session is not None, "the keyring holds no session")
    check(session["user"].get("phone") == number,
          "the keyring holds the session of another user")
    check(all(isinstance(session.get(k), str) and session[k]
              for k in ("accessToken", "refreshToken")), "the stored session lacks its tokens")
    return session


# --- the stages ---------------------------------------------------------------


def stage_sms_sign_in(s):
    s.start_program()
    _, geometry = wait_form(s, HEIGHT_SIGNED_OUT)
    expect_painted(s, geometry, "the sign-in form")
    check(s.stored_session() is None, "a session is stored before any sign-in")
    s.screenshot("signed-out", geometry)

    # The number field has the focus when the form appears; a click makes sure
    # the pointer-focused X server sends the keys to this window.
    s.click(geometry, PHONE_FIELD)
    s.type_text(SMS_NUMBER)
    poll("the get-code button to take the whole number",
         lambda: button_enabled(s, geometry, SEND_CODE_CORNERS), 5)
    seen = s.cloud_line_count()
    s.click(geometry, SEND_CODE_BUTTON)
    code = s.wait_sms_code(SMS_NUMBER, seen)
    s.secrets.add(code)
    s.click(geometry, SECOND_FIELD)
    s.type_text(code)
    poll("the sign-in button to take the code",
         lambda: button_enabled(s, geometry, SUBMIT_CORNERS), 5)
    s.click(geometry, SUBMIT_BUTTON)

    _, geometry = wait_account(s)
    s.screenshot("signed-in-by-sms", geometry)
    session = expect_signed_in_as(s, SMS_NUMBER)
    log("SMS sign-in: the account view is shown and the keyring holds the session")
    return session


def stage_restart(s, session_before):
    s.stop_program()
    s.start_program()
    _, geometry = wait_account(s)
    s.screenshot("signed-in-after-restart", geometry)
    session = expect_signed_in_as(s, SMS_NUMBER)
    check(session == session_before, "the stored session changed across the restart")
    log("restart: still signed in, the session came back from the keyring")


def stage_sign_out(s):
    _, geometry = s.settings()
    s.click(geometry, LOGOUT_BUTTON)
    _, geometry = wait_form(s)
    s.screenshot("signed-out-again", geometry)
    poll("the keyring item to go", lambda: s.stored_session() is None, 10, 0.2)
    log("sign-out: the form is back and the keyring item is gone")


def capture_to_toolbar(s, prefix=""):
    """Ctrl+Shift+1, a drag over the overlay, and the toolbar that follows."""
    s.xdotool("mousemove", "300", "300")
    time.sleep(0.1)
    s.key("ctrl+shift+1")
    s.wait_window(OVERLAY_TITLE)
    # The overlay shows the frozen screen under its dimming layer once its page has
    # the picture; only then does it take a drag.
    poll("the overlay to show the dimmed capture",
         lambda: close_to(s.pixel(DIM_PROBE), dimmed(checker_at(*DIM_PROBE)), 4), 15)
    s.screenshot(prefix + "overlay")
    s.xdotool("mousemove", "200", "200", "mousedown", "1")
    for x, y in ((260, 240), (380, 320), (520, 400)):
        time.sleep(0.05)
        s.xdotool("mousemove", str(x), str(y))
    time.sleep(0.1)
    s.xdotool("mouseup", "1")
    s.wait_window(OVERLAY_TITLE, present=False)
    _, toolbar = s.wait_window(PANEL_TITLE, size=TOOLBAR_SIZE)
    time.sleep(0.3)  # its entry animation
    s.screenshot(prefix + "toolbar", toolbar)

    return toolbar


def stage_pending_action(s):
    # Closed with nothing pending, the settings window just goes; the sign-in
    # below must bring it back by itself.
    _, geometry = s.settings()
    s.click(geometry, CLOSE_BUTTON)
    s.wait_window(SETTINGS_TITLE, present=False)

    toolbar = capture_to_toolbar(s)
    s.click(toolbar, TOOLBAR_ASK)
    s.wait_window(PANEL_TITLE, present=False, size=TOOLBAR_SIZE)
    _, geometry = wait_form(s, HEIGHT_SIGNED_OUT)
    s.screenshot("sign-in-for-pending-ask", geometry)

    s.click(geometry, TAB_PASSWORD)
    s.click(geometry, PHONE_FIELD)
    s.type_text(PASSWORD_NUMBER)
    s.click(geometry, SECOND_FIELD)
    s.type_text("not-" + PASSWORD)
    poll("the sign-in button to take the number and a password",
         lambda: button_enabled(s, geometry, SUBMIT_CORNERS), 5)
    s.key("Return")
    # Refused: the error line makes the window taller, nothing opens, nothing is stored.
    _, geometry = s.settings(HEIGHT_SIGNED_OUT_ERROR)
    s.screenshot("wrong-password", geometry)
    check(not s.windows(PANEL_TITLE), "a panel opened after a refused sign-in")
    check(s.stored_session() is None, "a refused sign-in stored a session")

    # The same field again: select what it holds and type over it.
    s.click(geometry, SECOND_FIELD)
    s.key("ctrl+a")
    s.type_text(PASSWORD)
    s.key("Return")
    _, panel = s.wait_window(PANEL_TITLE, timeout=30)
    check(panel[2] == PANEL_WIDTH, "the window that opened is %dx%d, not the %d px action panel"
          % (panel[2], panel[3], PANEL_WIDTH))
    s.wait_window(SETTINGS_TITLE, present=False)
    poll("the action panel to show the selection", lambda: panel_shows_selection(s, panel), 15,
         0.2)
    _, panel = s.wait_window(PANEL_TITLE)  # it has set its height by now
    s.screenshot("action-panel", panel)
    expect_signed_in_as(s, PASSWORD_NUMBER)
    log("pending action: the wrong password kept it pending; the right one opened the",
        "action panel (%dx%d) and replaced the settings window" % panel[2:])


def stage_refresh(s):
    """An access token that nears its end is refreshed by the next cloud call.

    Tokens live TOKEN_TTL seconds and are refreshed once they expire within
    120 s, so a call made 5 s after a token was issued must refresh it. The
    ask panel lists the knowledge bases as it opens: a new capture and "问 AI"
    make that call."""
    before = s.stored_session()
    check(before is not None, "no stored session before the refresh")
    issued_by = time.monotonic()
    # Close the flow first: a capture taken while the panel is still on screen
    # would freeze the panel into the new picture.
    _, panel = s.wait_window(PANEL_TITLE)
    s.click(panel, PANEL_CLOSE)
    s.wait_window(PANEL_TITLE, present=False)
    time.sleep(max(0.0, TOKEN_TTL - REFRESH_MARGIN_SECS + 1 - (time.monotonic() - issued_by)))
    toolbar = capture_to_toolbar(s, "refresh-")
    s.click(toolbar, TOOLBAR_ASK)
    _, panel = s.wait_window(PANEL_TITLE, timeout=30)
    check(panel[2] == PANEL_WIDTH, "no action panel for the second question")

    def refreshed():
        now = s.stored_session()
        return now is not None and now.get("accessToken") != before.get("accessToken")
    poll("the stored access token to be refreshed", refreshed, 20, 0.3)
    after = s.stored_session()
    check(after.get("refreshToken") != before.get("refreshToken"),
          "the refresh kept the old refresh token")
    check(after["user"] == before["user"], "the refresh changed the signed-in user")
    s.screenshot("refresh-action-panel", panel)
    log("refresh: the next cloud call replaced the tokens that were about to expire")


def panel_shows_selection(s, geometry):
    """The panel's white page with the captured checkerboard in its preview."""
    x, y, w, h = geometry
    raw = s.pixels((x, y, w, h))
    colours = collections.Counter(raw[i:i + 3] for i in range(0, len(raw), 3))

    def share(colour):
        return sum(n for c, n in colours.items() if close_to(c, colour)) / (w * h)
    return share(SURFACE) > 0.2 and share(CHECKER_FG) > 0.05 and share(CHECKER_BG) > 0.05


def expect_no_secret_in_output(s):
    for run in range(1, s.program_runs + 1):
        path = os.path.join(s.artifacts, "kivo-rulo-%d.stderr.txt" % run)
        with open(path, "rb") as f:
            text = f.read().decode(errors="replace")
        for secret in s.secrets:
            check(secret not in text, "run %d of the program wrote a secret to its output (%s)"
                  % (run, os.path.basename(path)))
    log("no code, password or token in the program's output (%d runs)" % s.program_runs)


def inner(args):
    s = Session(args)
    started = time.monotonic()

    def out_of_time(*_):
        raise Failure("the test ran out of its %d s" % TEST_DEADLINE_SECS)

    def stopped(*_):
        raise Failure("stopped from outside")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.alarm(TEST_DEADLINE_SECS)
    try:
        s.start_xvfb()
        s.paint_root()
        s.start_keyring()
        s.start_cloud()
        session = stage_sms_sign_in(s)
        stage_restart(s, session)
        stage_sign_out(s)
        stage_pending_action(s)
        stage_refresh(s)
        s.stop_program()
        expect_no_secret_in_output(s)
        log("passed in %.1f s; screenshots in %s" % (time.monotonic() - started, s.artifacts))
        return 0
    except Failure as failure:
        log("FAILED:", failure)
        try:
            s.screenshot("failure")
        except Exception:  # the screen may be gone already
            pass
        for line in s.cloud_lines:
            if "SMS code" not in line:
                log("cloud:", line)
        return 1
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)  # the clean-up runs to its end
        s.stop()


def private_environment(home):
    """The environment of one run: its own home, runtime, cache and data folders."""
    env = dict(os.environ)
    for key in ("WAYLAND_DISPLAY", "DISPLAY", "KIVO_TRACE_TIMING", "KIVO_CLOUD_BASE_URL",
                "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"):
        env.pop(key, None)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({
        "HOME": home,
        "XDG_RUNTIME_DIR": runtime,
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "NO_AT_BRIDGE": "1",
    })
    return env


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--cloud", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--home", help=argparse.SUPPRESS)  # set by the outer run
    args = parser.parse_args()
    if args.home:
        return inner(args)

    home = tempfile.mkdtemp(prefix="kivo-e2e-account-")
    try:
        # A private session bus for the keyring and the program. In a process
        # group of its own, so that a stop request reaches the inner run, which
        # then cleans up after itself.
        child = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--program",
             args.program, "--cloud", args.cloud, "--artifacts", args.artifacts, "--home", home],
            env=private_environment(home), start_new_session=True)

        def forward(*_):
            try:
                os.killpg(child.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        signal.signal(signal.SIGTERM, forward)
        signal.signal(signal.SIGINT, forward)
        return child.wait()
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
