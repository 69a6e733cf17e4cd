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

import collections
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import desktop_session  # noqa: E402  (found through the path above)
from desktop_session import (CHECKER_BG, CHECKER_FG, Failure, check, checker_at,  # noqa: E402
                             close_to, dimmed, poll)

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

DIM_PROBE = (700, 700)  # a point of the overlay away from its hint


SMS_NUMBER = "13912345678"
PASSWORD_NUMBER = "13787654321"
PASSWORD = "e2e-pass-4711"

CREDENTIAL = ("service", "com.kivo.rulo", "account", "kivo-cloud-session")
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs


def log(*parts):
    print("e2e-account:", *parts, flush=True)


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
CAPTURE_BUTTON = (300, 184)  # "开始截图", bottom right of the account view
CLOSE_BUTTON = (335, 22)  # the header's X

# The toolbar's first button, "问 AI", at its left end.
TOOLBAR_ASK = (34, 21)


class Session(desktop_session.DesktopSession):
    def __init__(self, args):
        super().__init__(args, log, (".png", ".stderr.txt"), b"kivo-e2e-account")
        # Everything secret the test typed or saw, to be looked for in the program's output.
        self.secrets = {PASSWORD, "kivo-dev-password"}

    def program_output(self, run):
        return os.path.join(self.artifacts, "kivo-rulo-%d.stderr.txt" % run)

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
    s.fill(geometry, ((PHONE_FIELD, SMS_NUMBER),), "the get-code button to take the whole number",
           lambda: button_enabled(s, geometry, SEND_CODE_CORNERS))
    seen = s.cloud_line_count()
    s.click(geometry, SEND_CODE_BUTTON)
    code = s.wait_sms_code(SMS_NUMBER, seen)
    s.secrets.add(code)
    s.fill(geometry, ((SECOND_FIELD, code),), "the sign-in button to take the code",
           lambda: button_enabled(s, geometry, SUBMIT_CORNERS))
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


def stage_quit_during_capture(s):
    """A capture started from the settings window runs on a worker. The program ends on
    SIGTERM right after the click, and again once the frozen picture is up (the capture
    file is being written then): neither leaves a picture of the screen behind."""
    captures = os.path.join(s.env["XDG_CACHE_HOME"], "com.kivo.rulo", "captures")
    for when in ("at the click", "with the picture frozen"):
        _, geometry = wait_account(s)
        s.click(geometry, CAPTURE_BUTTON)
        if when != "at the click":
            poll("the frozen, dimmed picture",
                 lambda: close_to(s.pixel(DIM_PROBE), dimmed(checker_at(*DIM_PROBE)), 4), 15,
                 0.01)
        s.stop_program()
        left = sorted(os.listdir(captures)) if os.path.isdir(captures) else []
        check(left == [], "a quit %s left capture files: %s" % (when, left))
        s.start_program()
    wait_account(s)
    log("quit during a capture from the settings window: no capture file left")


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
    # Its entry animation over. How it looks is the capture test's business.
    s.settled(toolbar, "the toolbar to be still", timeout=30)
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
    s.fill(geometry, ((PHONE_FIELD, PASSWORD_NUMBER), (SECOND_FIELD, "not-" + PASSWORD)),
           "the sign-in button to take the number and a password",
           lambda: button_enabled(s, geometry, SUBMIT_CORNERS))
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
    s.wait_window(PANEL_TITLE, present=False, size=TOOLBAR_SIZE)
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



def stages(s):
    session = stage_sms_sign_in(s)
    stage_restart(s, session)
    stage_quit_during_capture(s)
    stage_sign_out(s)
    stage_pending_action(s)
    stage_refresh(s)
    s.stop_program()
    expect_no_secret_in_output(s)


def inner(args):
    return desktop_session.run_inner(
        Session(args), stages, TEST_DEADLINE_SECS,
        cloud_options=("--password-for", "%s=%s" % (PASSWORD_NUMBER, PASSWORD),
                       "--token-ttl", str(TOKEN_TTL)),
        shown_cloud_line=lambda line: "SMS code" not in line)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-e2e-account-", inner, stop_inner_alone=False))
