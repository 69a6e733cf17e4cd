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

# The page's colours (web/src/styles/global.css) that tell its states apart.
QUIET = (0xF2, 0xF5, 0xF3)  # an idle input field, the copy button
ACCENT_SOFT = (0xE8, 0xF4, 0xED)  # the account avatar, enabled main buttons
SURFACE = (0xFF, 0xFF, 0xFF)

# The screen behind the windows: a checkerboard of 16 px squares in two
# colours, so the captured selection can be recognised in the action panel.
CHECKER_FG = (0x2F, 0x6F, 0x9F)
CHECKER_BG = (0xE0, 0xA0, 0x40)
CHECKER_CELL = 16
DIM_PROBE = (1400, 900)  # a point of the overlay away from its hint and the selections

PHONE = "13612345678"
PASSWORD = "kivo-dev-password"  # the stand-in cloud's password for every number
QUESTION = "What is in this capture?"

CREDENTIAL = ("service", "com.kivo.rulo", "account", "kivo-cloud-session")
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs


def log(*parts):
    print("e2e-ai:", *parts, flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def close_to(seen, want, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(seen, want))


def checker_at(x, y):
    return CHECKER_FG if ((x // CHECKER_CELL) + (y // CHECKER_CELL)) % 2 else CHECKER_BG


def dimmed(colour):
    """The overlay's dimming layer over a colour (the page's 87/255 of dark green-grey)."""
    return tuple(round(c * (1 - 87 / 255) + d * 87 / 255) for c, d in zip(colour, (9, 13, 11)))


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


class Session:
    def __init__(self, args):
        self.args = args
        self.artifacts = os.path.abspath(args.artifacts)
        os.makedirs(self.artifacts, exist_ok=True)
        for name in os.listdir(self.artifacts):  # what an earlier run left
            if name.endswith((".png", ".stderr.txt", ".txt", ".html")):
                os.remove(os.path.join(self.artifacts, name))
        # The private home and environment come from the outer run, which made
        # the session bus with them.
        self.home = args.home
        self.env = dict(os.environ)
        self.xvfb = None
        self.keyring = None
        self.cloud = None
        self.cloud_lines = []
        self.cloud_lock = threading.Lock()
        self.program = None
        self.stage = 0
        self.secrets = {PASSWORD}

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
        self.keyring.stdin.write(b"kivo-e2e-ai")
        self.keyring.stdin.close()
        # Until it owns the Secret Service name, a client would have the bus
        # start a second, password-less daemon that can only prompt.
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
        self.cloud = subprocess.Popen([self.args.cloud], env=self.env, stdout=subprocess.PIPE,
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
                with self.cloud_lock:
                    self.cloud_lines.append(raw.decode(errors="replace").rstrip("\n"))

        threading.Thread(target=read_stdout, daemon=True).start()
        threading.Thread(target=read_stderr, daemon=True).start()
        check(got_first.wait(15), "kivo-dev-cloud printed nothing")
        match = re.fullmatch(r"KIVO_CLOUD_BASE_URL=(http://127\.0\.0\.1:\d+/v1)", first[0])
        check(match, "unexpected first line from kivo-dev-cloud: %r" % first[0])
        self.env["KIVO_CLOUD_BASE_URL"] = match.group(1)
        log("cloud at", match.group(1))

    def start_program(self):
        path = os.path.join(self.artifacts, "kivo-rulo.stderr.txt")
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
        end_group(self.program, wait_only=True)  # its web processes go with it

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
        if self.program.poll() is not None:
            raise Failure("the program ended (code %s)" % self.program.returncode)

    def wait_window(self, title, present=True, timeout=20, size=None, width=None):
        """The one visible window of that title (and size); or, present=False, until none is."""
        def probe():
            self.alive()
            found = []
            for window in self.windows(title):
                geometry = self.geometry(window)
                if (geometry and (size is None or geometry[2:] == size)
                        and (width is None or geometry[2] == width)):
                    found.append((window, geometry))
            if present:
                return found[0] if len(found) == 1 else None
            return not found
        wanted = "" if size is None else " %dx%d" % size
        wanted += "" if width is None else " %d px wide" % width
        return poll("window %r%s to %s" % (title, wanted, "appear" if present else "go"), probe,
                    timeout, 0.05)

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

    def move_away(self):
        """The pointer off every window, so that no hover colour hides a state."""
        self.xdotool("mousemove", "5", str(SCREEN_H - 5))
        time.sleep(0.15)  # the page's hover transition

    def click(self, window_geometry, at):
        x, y = window_geometry[0] + at[0], window_geometry[1] + at[1]
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
        self.xdotool("click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "15", text)

    def key(self, name):
        self.xdotool("key", name)

    def clipboard(self, target=None):
        """The clipboard's text (or the given target's), decoded; '' when there is none."""
        command = ["xclip", "-selection", "clipboard", "-o"]
        if target:
            command[3:3] = ["-t", target]
        result = self.run(*command, timeout=10)
        return result.stdout.decode(errors="replace") if result.returncode == 0 else ""

    def clear_clipboard(self):
        # xclip keeps serving what it was given until another client takes the
        # selection; a short-lived one is enough to tell a later copy apart.
        subprocess.Popen(["xclip", "-selection", "clipboard", "-loops", "1"], env=self.env,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        time.sleep(0.1)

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
    time.sleep(0.2)  # the password box takes the code field's place
    # On a busy machine a field can miss the first keys typed after its click;
    # each attempt types both fields afresh over what they hold.
    for attempt in range(3):
        for field, text in ((PHONE_FIELD, PHONE), (SECOND_FIELD, PASSWORD)):
            s.click(geometry, field)
            time.sleep(0.1)
            s.key("ctrl+a")
            s.type_text(text)
        try:
            poll("the sign-in button to take the number and the password",
                 lambda: window_shows(s, geometry, SUBMIT_CORNERS, ACCENT_SOFT), 5)
            break
        except Failure:
            s.screenshot("sign-in-retry-%d" % (attempt + 1), geometry)
            if attempt == 2:
                raise
            log("the form did not take what was typed; typing it again")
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
    time.sleep(0.3)  # its entry animation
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
        deadline = time.monotonic() + 3
        while not plain and time.monotonic() < deadline:
            time.sleep(0.1)
            plain = s.clipboard()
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
    text = poll("the extracted text on the clipboard", s.clipboard, 10, 0.2)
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
        stage_sign_in(s)
        stage_ask(s)
        stage_extract(s)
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
        with s.cloud_lock:
            for line in s.cloud_lines:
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
        with open(os.path.join(args.home, "inner.pid"), "w") as f:
            f.write(str(os.getpid()))
        return inner(args)

    home = tempfile.mkdtemp(prefix="kivo-e2e-ai-")
    try:
        # A private session bus for the keyring and the program. In a process
        # group of its own, so that a stop request reaches the inner run, which
        # then cleans up after itself.
        child = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--program",
             args.program, "--cloud", args.cloud, "--artifacts", args.artifacts, "--home", home],
            env=private_environment(home), start_new_session=True)

        def forward(*_):
            # To the inner run alone once it is there: the bus then stays up while
            # it cleans up, and ends with it, so the private home outlives both.
            try:
                with open(os.path.join(home, "inner.pid")) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
                return
            except (OSError, ValueError):
                pass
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
