#!/usr/bin/env python3
"""End-to-end test of asking the AI and extracting text through the real kivo-rulo program.

A private X server, a private D-Bus session with an unlocked GNOME keyring,
the local stand-in cloud (kivo-dev-cloud) and the program, driven the way a
user drives it:

  1. sign-in by password in the settings window;
  2. a capture, "问 AI" on the toolbar: the action panel opens with the
     selection; a typed question is sent and the cloud's streamed answer is
     rendered as Markdown (read back by selecting the page and copying it:
     the plain text has no Markdown marks, the HTML has the bold part as bold);
  3. a second capture, "提取文字": the extraction runs from the panel's button,
     its text appears, and the copy button puts exactly the cloud's text on
     the clipboard.

Nothing the program writes may contain the password or the tokens.
Screenshots of every stage go to the artifacts folder.

Usage: ai_e2e.py --program PATH --cloud PATH --artifacts DIR
Standard library only.
"""

import collections
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import desktop_session  # noqa: E402  (found through the path above)
from desktop_session import (CHECKER_BG, CHECKER_FG, SCREEN_H, Failure, check,  # noqa: E402
                             checker_at, close_to, dimmed, poll, toolbar_buttons)

SETTINGS_TITLE = "Kivo Rulo 设置"
OVERLAY_TITLE = "Kivo Rulo Capture"
PANEL_TITLE = "Kivo Rulo"  # the toolbar's and the action panel's title alike
TOOLBAR_SIZE = (240, 42)
PANEL_WIDTH = 360

# The page's colours (web/src/styles/global.css) that tell its states apart.
QUIET = (0xF2, 0xF5, 0xF3)  # an idle input field, the copy button
ACCENT_SOFT = (0xE8, 0xF4, 0xED)  # the account avatar, enabled main buttons
SURFACE = (0xFF, 0xFF, 0xFF)

DIM_PROBE = (1400, 900)  # a point of the overlay away from its hint and the selections

PHONE = "13612345678"
PASSWORD = "kivo-dev-password"  # the stand-in cloud's password for every number
QUESTION = "What is in this capture?"

CREDENTIAL = ("service", "com.kivo.rulo", "account", "kivo-cloud-session")
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs


def log(*parts):
    print("e2e-ai:", *parts, flush=True)


# --- window layouts (page pixels from the window's top left) -----------------

# Settings, signed out: the form's tabs, the number field and the password box.
TAB_PASSWORD = (112, 63)
PHONE_FIELD = (60, 108)
SECOND_FIELD = (60, 151)
SECOND_FIELD_LOW = 164  # a row of the second field below its text
FIELD_GAP = 130  # between the two fields
SUBMIT_CORNERS = [(288, 183), (338, 204)]
AVATAR_POINTS = [(22, 63), (35, 63), (48, 63), (22, 89), (48, 89)]
CLOSE_BUTTON = (335, 22)  # the header's X, in the settings window and the panel alike

# The toolbar: "问 AI" at its left end, "提取文字" right of it.
TOOLBAR_ASK = (34, 21)
TOOLBAR_EXTRACT = (112, 21)

# The action panel is sized to its content, so its lower parts are placed from
# its bottom edge. Ask mode ends with the composer (40 px, 7 px above and 10 px
# below it, the 30 px send button 4 px inside its right end); ocr mode with the
# row of buttons (29 px high, 10 px above the bottom, right-aligned 12 px in).
COMPOSER_INPUT_UP = 30  # the input's middle, above the bottom edge
SEND_BUTTON_CORNER_UP = 41  # a point of the send button clear of its icon,
SEND_BUTTON_CORNER_LEFT = 42  # from the bottom right corner
COMPOSER_TOP_UP = 57  # where the content above the composer ends
OCR_BUTTONS_UP = 16  # a row of the buttons below their labels


class Session(desktop_session.DesktopSession):
    def __init__(self, args):
        super().__init__(args, log, (".png", ".stderr.txt", ".txt", ".html"), b"kivo-e2e-ai")
        self.secrets = {PASSWORD}
        self.clears = 0
        self.marker = None

    def move_away(self):
        """The pointer off every window, so that no hover colour hides a state."""
        self.xdotool("mousemove", "5", str(SCREEN_H - 5))
        time.sleep(0.15)  # the page's hover transition

    def clipboard(self, target=None):
        """The clipboard's text (or the given target's), decoded; '' when there is none."""
        command = ["xclip", "-selection", "clipboard", "-o"]
        if target:
            command[3:3] = ["-t", target]
        result = self.run(*command, timeout=10)
        return result.stdout.decode(errors="replace") if result.returncode == 0 else ""

    def clear_clipboard(self):
        """Puts a marker on the clipboard, to tell a later copy apart."""
        # xclip keeps serving it until another client takes the selection; it
        # owns the selection once the marker reads back.
        self.clears += 1
        self.marker = "kivo-e2e-cleared-%d" % self.clears
        subprocess.run(["xclip", "-selection", "clipboard"], env=self.env,
                       input=self.marker.encode(), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=20)
        poll("the clipboard to take the marker", lambda: self.clipboard() == self.marker, 10,
             0.05)

    def copied(self):
        """What a copy since clear_clipboard put on the clipboard; '' until one did."""
        text = self.clipboard()
        return text if text != self.marker else ""

    def stored_session(self):
        """The session the program stored, parsed; None without one. Never printed."""
        value = self.run("secret-tool", "lookup", *CREDENTIAL)
        if value.returncode != 0 or not value.stdout:
            return None
        try:
            session = json.loads(value.stdout.decode("utf-16-le"))
        except (UnicodeDecodeError, ValueError):
            raise Failure("the stored session is not JSON in UTF-16")
        for key in ("accessToken", "refreshToken"):
            if isinstance(session, dict) and isinstance(session.get(key), str) and session[key]:
                self.secrets.add(session[key])
        return session


# --- what the pages show ------------------------------------------------------


def all_close(raw, w, points, colour, tolerance=2):
    """Whether every one of these points of a grab `w` wide shows the colour. Pages are
    painted in software, so their colours come out exact."""
    return all(close_to(raw[(py * w + px) * 3:(py * w + px) * 3 + 3], colour, tolerance)
               for px, py in points)


def window_shows(s, geometry, points, colour):
    x, y, w, h = geometry
    return all_close(s.pixels((x, y, w, h)), w, points, colour)


def expect_painted(s, geometry, what):
    """Not a blank web view: many colours, the page's white surface the commonest (the
    captured checkerboard may take much of the rest)."""
    x, y, w, h = geometry
    raw = s.pixels((x, y, w, h))
    colours = collections.Counter(raw[i:i + 3] for i in range(0, len(raw), 3))
    common, count = colours.most_common(1)[0]
    check(len(colours) > 20, "%s looks blank: %d colours" % (what, len(colours)))
    check(close_to(tuple(common), SURFACE) and count > w * h // 5,
          "%s is not mostly the page's surface (%s)" % (what, tuple(common)))


def panel_shows_selection(s, geometry):
    """The panel's white page with the captured checkerboard in its preview."""
    x, y, w, h = geometry
    raw = s.pixels((x, y, w, h))
    colours = collections.Counter(raw[i:i + 3] for i in range(0, len(raw), 3))

    def share(colour):
        return sum(n for c, n in colours.items() if close_to(c, colour)) / (w * h)
    return share(SURFACE) > 0.2 and share(CHECKER_FG) > 0.03 and share(CHECKER_BG) > 0.03


def settled_panel(s, timeout=15):
    """The action panel once its height has stayed the same for a few reads."""
    seen = collections.deque(maxlen=4)

    def probe():
        _, geometry = s.wait_window(PANEL_TITLE, width=PANEL_WIDTH)
        seen.append(geometry)
        return geometry if len(seen) == seen.maxlen and len(set(seen)) == 1 else None
    return poll("the action panel to keep its size", probe, timeout, 0.1)


def runs_of(raw, w, y, colour):
    """The [start, end] column runs of a grab's row y that show the colour."""
    runs = []
    for x in range(w):
        if close_to(raw[(y * w + x) * 3:(y * w + x) * 3 + 3], colour, 2):
            if runs and runs[-1][1] == x - 1:
                runs[-1][1] = x
            else:
                runs.append([x, x])
    return [r for r in runs if r[1] - r[0] >= 20]  # a button, not a glyph's edge


# --- the stages ---------------------------------------------------------------


def stage_sign_in(s):
    s.start_program()

    def form():
        s.alive()
        found = s.windows(SETTINGS_TITLE)
        if len(found) != 1:
            return None
        geometry = s.geometry(found[0])
        if geometry is None:
            return None
        x, y, w, h = geometry
        raw = s.pixels(geometry)
        if (all_close(raw, w, [(px, SECOND_FIELD_LOW) for px in range(25, 251, 25)], QUIET)
                and all_close(raw, w, [(px, FIELD_GAP) for px in range(25, 251, 25)], SURFACE)):
            return geometry
        return None
    geometry = poll("the sign-in form to be painted", form, 30)
    s.screenshot("signed-out", geometry)

    s.click(geometry, TAB_PASSWORD)
    s.fill(geometry, ((PHONE_FIELD, PHONE), (SECOND_FIELD, PASSWORD)),
           "the sign-in button to take the number and the password",
           lambda: window_shows(s, geometry, SUBMIT_CORNERS, ACCENT_SOFT))
    s.key("Return")

    def account():
        s.alive()
        found = s.windows(SETTINGS_TITLE)
        geometry = s.geometry(found[0]) if len(found) == 1 else None
        return geometry if geometry and window_shows(s, geometry, AVATAR_POINTS,
                                                     ACCENT_SOFT) else None
    geometry = poll("the account view", account, 20)
    s.screenshot("signed-in", geometry)
    session = poll("the keyring to hold the session", s.stored_session, 10, 0.2)
    check(isinstance(session.get("user"), dict) and session["user"].get("phone") == PHONE,
          "the keyring holds the session of another user")
    # Closed with nothing pending, the settings window just goes.
    s.click(geometry, CLOSE_BUTTON)
    s.wait_window(SETTINGS_TITLE, present=False)
    log("signed in by password")


def capture(s, start, end, name):
    """Ctrl+Shift+1 and a drag from start to end: the toolbar's geometry."""
    s.move_away()
    s.key("ctrl+shift+1")
    s.wait_window(OVERLAY_TITLE)
    # The overlay shows the frozen screen under its dimming layer once its page has
    # the picture; only then does it take a drag.
    poll("the overlay to show the dimmed capture",
         lambda: close_to(s.pixel(DIM_PROBE), dimmed(checker_at(*DIM_PROBE)), 4), 15)
    s.xdotool("mousemove", str(start[0]), str(start[1]), "mousedown", "1")
    for step in (0.2, 0.5, 0.8, 1.0):
        time.sleep(0.05)
        s.xdotool("mousemove", str(round(start[0] + (end[0] - start[0]) * step)),
                  str(round(start[1] + (end[1] - start[1]) * step)))
    time.sleep(0.1)
    s.screenshot(name + "-selecting")
    s.xdotool("mouseup", "1")
    s.wait_window(OVERLAY_TITLE, present=False)
    _, toolbar = s.wait_window(PANEL_TITLE, size=TOOLBAR_SIZE)
    # Its entry animation over and its buttons drawn (a loaded machine can show the
    # window before its page has painted it). How it looks is the capture test's business.
    s.settled(toolbar, "the toolbar to show its buttons, still",
              lambda picture: len(toolbar_buttons(picture)) >= 3, 30)
    s.screenshot(name + "-toolbar", toolbar)
    return toolbar


def open_panel(s, toolbar, button, name):
    s.click(toolbar, button)
    s.wait_window(PANEL_TITLE, present=False, size=TOOLBAR_SIZE)
    _, geometry = s.wait_window(PANEL_TITLE, width=PANEL_WIDTH)
    poll("the action panel to show the selection", lambda: panel_shows_selection(
        s, s.wait_window(PANEL_TITLE, width=PANEL_WIDTH)[1]), 15, 0.2)
    geometry = settled_panel(s)
    s.move_away()
    expect_painted(s, geometry, "the %s panel" % name)
    s.screenshot(name + "-panel", geometry)
    return geometry


def send_button_at(geometry):
    return (geometry[2] - SEND_BUTTON_CORNER_LEFT, geometry[3] - SEND_BUTTON_CORNER_UP)


def stage_ask(s):
    toolbar = capture(s, (200, 200), (520, 400), "ask")
    geometry = open_panel(s, toolbar, TOOLBAR_ASK, "ask")

    s.click(geometry, (60, geometry[3] - COMPOSER_INPUT_UP))
    s.type_text(QUESTION)
    poll("the send button to take the question",
         lambda: window_shows(s, geometry, [send_button_at(geometry)], ACCENT_SOFT), 5)
    s.key("Return")

    # The answer streams in pieces; it is complete once the panel has grown by
    # the transcript and that has stopped changing for a second (the thinking
    # marker moves while nothing has come yet).
    asked_height = geometry[3]
    last = collections.deque(maxlen=3)

    def answered():
        s.alive()
        geometry = s.wait_window(PANEL_TITLE, width=PANEL_WIDTH)[1]
        x, y, w, h = geometry
        if h < asked_height + 60:
            return None
        last.append((geometry, s.pixels((x, y, w, h - COMPOSER_TOP_UP))))
        return geometry if len(last) == last.maxlen and len(set(last)) == 1 else None
    geometry = poll("the streamed answer to end", answered, 30, 0.5)
    s.screenshot("ask-answered", geometry)

    # The page's text, as the user would copy it: everything selected, copied.
    plain = html = ""
    for _ in range(10):
        s.clear_clipboard()
        s.click(geometry, (100, geometry[3] - COMPOSER_TOP_UP - 12))
        s.key("ctrl+a")
        s.key("ctrl+c")
        try:
            plain = poll("the copy on the clipboard", s.copied, 5)
        except Failure:
            plain = ""
        if "KB" in plain:
            html = s.clipboard("text/html")
            break
        plain = ""
        time.sleep(0.3)
    s.screenshot("ask-selected", geometry)
    with open(os.path.join(s.artifacts, "ask-page.txt"), "w") as f:
        f.write(plain)
    with open(os.path.join(s.artifacts, "ask-page.html"), "w") as f:
        f.write(html)
    # The page ends with the question's bubble and the whole answer, once, as
    # rendered text: no Markdown marks, the list item without its dash.
    answer = ("这是 kivo-dev-cloud 的模拟回答。\n+你问的是：「%s」\n+"
              "收到的截图：image/[a-z]+，约 \\d+ KB" % re.escape(QUESTION))
    check(re.search(r"\n%s\n+%s\s*$" % (re.escape(QUESTION), answer), plain),
          "the page does not end with the question and its whole answer:\n%s" % plain)
    check(re.search(r"<(strong|b)\b[^>]*>kivo-dev-cloud</(strong|b)>", html),
          "the answer's bold part is not bold in the page's HTML")
    check(re.search(r"<li\b[^>]*>.*?收到的截图", html, re.S),
          "the answer's list is not a list in the page's HTML")

    s.click(geometry, CLOSE_BUTTON)
    s.wait_window(PANEL_TITLE, present=False)
    log("ask: the streamed answer is on the page, rendered from its Markdown")


def stage_extract(s):
    toolbar = capture(s, (900, 300), (1250, 520), "ocr")
    geometry = open_panel(s, toolbar, TOOLBAR_EXTRACT, "ocr")
    x, y, w, h = geometry

    # Nothing runs until the main button ("提取文字") is pressed: only it is there.
    row = h - OCR_BUTTONS_UP
    raw = s.pixels(geometry)
    main = runs_of(raw, w, row, ACCENT_SOFT)
    check(len(main) == 1 and not runs_of(raw, w, row, QUIET),
          "the ocr panel does not show its one main button (%s)" % main)
    s.clear_clipboard()
    s.click(geometry, ((main[0][0] + main[0][1]) // 2, row - 8))
    s.move_away()

    # The text appears above the buttons, and the copy button left of the main one.
    def extracted():
        s.alive()
        geometry = s.wait_window(PANEL_TITLE, width=PANEL_WIDTH)[1]
        raw = s.pixels(geometry)
        row = geometry[3] - OCR_BUTTONS_UP
        copy = runs_of(raw, geometry[2], row, QUIET)
        main = runs_of(raw, geometry[2], row, ACCENT_SOFT)
        if len(copy) == 1 and len(main) == 1 and copy[0][1] < main[0][0]:
            return geometry, copy[0]
        return None
    poll("the extracted text and the copy button", extracted, 30, 0.2)
    geometry = settled_panel(s)
    geometry, copy = poll("the copy button", extracted, 5, 0.2)
    s.screenshot("ocr-extracted", geometry)

    s.click(geometry, ((copy[0] + copy[1]) // 2, geometry[3] - OCR_BUTTONS_UP - 8))
    text = poll("the extracted text on the clipboard", s.copied, 15, 0.2)
    s.screenshot("ocr-copied", geometry)
    with open(os.path.join(s.artifacts, "ocr-clipboard.txt"), "w") as f:
        f.write(text)
    check(re.fullmatch(r"kivo-dev-cloud 模拟识别结果\n\n截图格式：image/[a-z]+\n截图大小：约 \d+ KB",
                       text), "the clipboard holds something else than the extracted text:\n%r"
          % text)
    s.click(geometry, CLOSE_BUTTON)
    s.wait_window(PANEL_TITLE, present=False)
    log("ocr: the extracted text is shown and its copy button put it on the clipboard")


def expect_no_secret_in_output(s):
    path = os.path.join(s.artifacts, "kivo-rulo.stderr.txt")
    with open(path, "rb") as f:
        text = f.read().decode(errors="replace")
    for secret in s.secrets:
        check(secret not in text, "the program wrote a secret to its output")


def stages(s):
    stage_sign_in(s)
    stage_ask(s)
    stage_extract(s)
    s.stop_program()
    expect_no_secret_in_output(s)


def inner(args):
    return desktop_session.run_inner(Session(args), stages, TEST_DEADLINE_SECS)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-e2e-ai-", inner, stop_inner_alone=True))
