"""The desktop session the end-to-end drivers run the program in.

A private environment under a session bus of its own, an X server, an unlocked
GNOME keyring, the stand-in cloud (kivo-dev-cloud) when the driver has one, and
the program; and the xdotool, geometry, screenshot and pixel helpers the
drivers act through. What a driver checks stays in the driver.

The screen is read through kivo-e2e-grab, which fetches just the pixels asked
for, so that a look costs little even on a busy machine: a wait never runs out
because looking took its time. Standard library only, plus ImageMagick's
convert for PNG files.
"""

import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

SCREEN_W, SCREEN_H = 1920, 1080

# The screen behind the windows: a checkerboard of 16 px squares in two
# colours, so the captured selection can be recognised in the action panel.
CHECKER_FG = (0x2F, 0x6F, 0x9F)
CHECKER_BG = (0xE0, 0xA0, 0x40)
CHECKER_CELL = 16


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def close_to(seen, want, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(seen, want))


def checker_at(x, y):
    return CHECKER_FG if ((x // CHECKER_CELL) + (y // CHECKER_CELL)) % 2 else CHECKER_BG


def pattern(x, y):
    """The colour kivo-e2e-paint's pattern puts at screen pixel (x, y)."""
    return (x & 0xFF, y & 0xFF, (((x >> 8) << 4) | (y >> 8)) & 0xFF)


def pattern_bytes(box):
    """The pattern of a screen rectangle as raw RGB."""
    x0, y0, w, h = box
    return b"".join(bytes(pattern(x, y)) for y in range(y0, y0 + h) for x in range(x0, x0 + w))


def dimmed(colour):
    """The overlay's dimming layer over a colour (the page's 87/255 of dark green-grey)."""
    return tuple(round(c * (1 - 87 / 255) + d * 87 / 255) for c, d in zip(colour, (9, 13, 11)))


def poll(what, probe, timeout, interval=0.1):
    """Calls probe until it returns something true; that value, or a Failure naming `what`
    (a text, or a function that gives one from the last value seen).

    It gives up only after a look that began once the time was over, so a slow look never
    eats the wait. Between looks it rests at least as long as the last look took, which
    leaves the machine to the program on a busy day."""
    deadline = time.monotonic() + timeout
    while True:
        began = time.monotonic()
        value = probe()
        if value:
            return value
        if began > deadline:
            text = what(value) if callable(what) else what
            raise Failure("timed out after %g s waiting for %s" % (timeout, text))
        time.sleep(max(interval, time.monotonic() - began))


class Picture:
    """Raw 8-bit RGB of a screen rectangle `box` (x, y, w, h), read in screen coordinates."""

    def __init__(self, raw, box):
        self.raw = raw
        self.box = box

    def at(self, x, y):
        bx, by, w, h = self.box
        check(bx <= x < bx + w and by <= y < by + h, "(%d, %d) is outside %s" % (x, y, self.box))
        at = ((y - by) * w + (x - bx)) * 3
        return tuple(self.raw[at:at + 3])

    def __eq__(self, other):
        return isinstance(other, Picture) and (self.raw, self.box) == (other.raw, other.box)

    def colours(self):
        """How many colours it shows: a blank window shows one or two."""
        return len({self.raw[i:i + 3] for i in range(0, len(self.raw), 3)})


def png_picture(data, what):
    """The pixels of a PNG file's bytes (8-bit RGB or RGBA, not interlaced) as a Picture at
    (0, 0); its alpha, if any, is left out."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "%s is not a PNG" % what)
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", data[16:29])
    check(depth == 8 and colour in (2, 6) and interlace == 0,
          "%s has an unexpected PNG layout (depth %s colour %s interlace %s)"
          % (what, depth, colour, interlace))
    raw = subprocess.run(["convert", "png:-", "-alpha", "off", "-depth", "8", "rgb:-"],
                         input=data, capture_output=True, timeout=60).stdout
    check(len(raw) == width * height * 3, "%s could not be decoded" % what)
    return Picture(raw, (0, 0, width, height))


def first_line(read_fd):
    """The first line a child writes into a pipe (what it wrote, if it ended before one);
    closes the pipe."""
    line = b""
    while not line.endswith(b"\n"):
        chunk = os.read(read_fd, 256)
        if not chunk:
            break
        line += chunk
    os.close(read_fd)
    return line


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


class DesktopSession:
    """The processes of one run and the screen they share.

    `log` prints a line of the driver's; `stale_suffixes` name the files an
    earlier run left in the artifacts folder; `keyring_password` creates and
    unlocks the keyring's "login" collection. A driver with another screen
    sets `screen_size` and paints it in its own `paint_root`."""

    screen_size = (SCREEN_W, SCREEN_H)

    def __init__(self, args, log, stale_suffixes, keyring_password):
        self.args = args
        self.log = log
        self.keyring_password = keyring_password
        self.artifacts = os.path.abspath(args.artifacts)
        os.makedirs(self.artifacts, exist_ok=True)
        for name in os.listdir(self.artifacts):  # what an earlier run left
            if name.endswith(tuple(stale_suffixes)):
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
        self.writers = []  # screenshots still being written

    # --- processes ---

    def run(self, *command, input_bytes=None, timeout=20):
        return subprocess.run(list(command), env=self.env, input=input_bytes, capture_output=True,
                              timeout=timeout)

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             "%dx%dx24" % self.screen_size, "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        os.close(write_fd)
        number = first_line(read_fd)
        check(number.strip(), "Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode().strip()
        self.log("Xvfb on", self.env["DISPLAY"])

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
        self.keyring.stdin.write(self.keyring_password)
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
        self.log("keyring unlocked")

    def start_cloud(self, *options):
        """The stand-in cloud with these options; its address goes into the environment."""
        self.cloud = subprocess.Popen([self.args.cloud, *options], env=self.env,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      start_new_session=True)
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
        self.log("cloud at", match.group(1))

    def program_output(self, run):
        """Where the program's output of its run'th start goes."""
        return os.path.join(self.artifacts, "kivo-rulo.stderr.txt")

    def start_program(self):
        self.program_runs += 1
        with open(self.program_output(self.program_runs), "wb") as stderr:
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
        for writer in self.writers:
            try:
                writer.wait(timeout=60)
            except subprocess.TimeoutExpired:
                writer.kill()

    # --- the screen ---

    def xdotool(self, *args):
        return self.run("xdotool", *args).stdout.decode()

    def windows(self, title):
        """The visible windows of that title. xdotool's search gives up at the first window
        that goes while it walks the tree (an X error, and nothing printed), which would
        read as "none": such a search is made again."""
        for _ in range(50):
            found = self.run("xdotool", "search", "--onlyvisible", "--name",
                             "^%s$" % re.escape(title))
            if b"X Error" not in found.stderr:
                return [w for w in found.stdout.decode().split() if w]
        raise Failure("xdotool's search for %r kept meeting windows that went" % title)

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
        grabbed = self.run(self.args.grab, *(str(v) for v in box))
        out = grabbed.stdout
        check(len(out) == box[2] * box[3] * 3, "screen grab of %s gave %d bytes (%s)"
              % (box, len(out), grabbed.stderr.decode(errors="replace").strip()))
        return out

    def picture(self, box=None):
        """A Picture of a screen rectangle; of the whole screen without one."""
        box = box or (0, 0) + self.screen_size
        return Picture(self.pixels(box), box)

    def pixel(self, at):
        return tuple(self.pixels((at[0], at[1], 1, 1)))

    def save_png(self, picture, path):
        """Writes a Picture as a PNG file, in the background: the test goes on meanwhile."""
        _, _, w, h = picture.box
        writer = subprocess.Popen(["convert", "-size", "%dx%d" % (w, h), "-depth", "8", "rgb:-",
                                   path], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        writer.stdin.write(picture.raw)
        writer.stdin.close()
        self.writers.append(writer)

    def screenshot(self, name, box=None):
        """Saves the screen, and the window at `box` on its own, as the next stage's pictures.
        The screen's Picture, for checks of just what was saved."""
        self.stage += 1
        base = os.path.join(self.artifacts, "%02d-%s" % (self.stage, name))
        screen = self.picture()
        self.save_png(screen, base + ".png")
        if box:
            self.save_png(self.picture(box), base + "-window.png")
        return screen

    def settled(self, box, what, ready=lambda picture: True, timeout=15):
        """The Picture of `box` once it is `ready` and has stayed the same over three looks a
        tenth of a second or more apart: a window's entry animation has ended."""
        seen = []

        def probe():
            self.alive()
            seen.append(self.picture(box))
            del seen[:-3]
            return seen[-1] if len(seen) == 3 and seen[0] == seen[1] == seen[2] and ready(
                seen[-1]) else None
        return poll(what, probe, timeout)

    def click(self, window_geometry, at):
        x, y = window_geometry[0] + at[0], window_geometry[1] + at[1]
        self.xdotool("mousemove", str(x), str(y))
        time.sleep(0.05)
        self.xdotool("click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "15", text)

    def fill(self, geometry, fields, what, accepted, attempts=3):
        """Types each text of `fields` ((point, text), ...) into the field at that point of
        the window, over what it holds, until `accepted()` says the form took them.

        On a busy machine a field can miss keys typed right after its click; each attempt
        types every field afresh."""
        for attempt in range(1, attempts + 1):
            for point, text in fields:
                self.click(geometry, point)
                self.key("ctrl+a")
                self.type_text(text)
            try:
                return poll(what, accepted, 10)
            except Failure:
                if attempt == attempts:
                    raise
                self.screenshot("retyping-%d" % attempt, geometry)
                self.log("the form did not take what was typed (%s); typing it again" % what)

    def key(self, name):
        self.xdotool("key", name)


def arm_deadline(deadline_secs):
    """From now on a Failure interrupts the run once `deadline_secs` are over, or when it is
    asked to stop (SIGTERM)."""
    def out_of_time(*_):
        raise Failure("the test ran out of its %d s" % deadline_secs)

    def stopped(*_):
        raise Failure("stopped from outside")
    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.alarm(deadline_secs)


def disarm_deadline():
    """Ends arm_deadline's watch: the clean-up that follows runs to its end."""
    signal.alarm(0)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


def run_inner(s, stages, deadline_secs, cloud_options=(), shown_cloud_line=lambda line: True):
    """Starts the session's X server, keyring and cloud (with `cloud_options`), runs
    `stages(s)`, and cleans up.

    A failure is logged with a screenshot and the cloud's output (the lines
    `shown_cloud_line` lets through); the result is the run's exit code."""
    started = time.monotonic()
    arm_deadline(deadline_secs)
    try:
        s.start_xvfb()
        s.paint_root()
        s.start_keyring()
        if s.args.cloud:
            s.start_cloud(*cloud_options)
        stages(s)
        s.log("passed in %.1f s; screenshots in %s" % (time.monotonic() - started, s.artifacts))
        return 0
    except Failure as failure:
        s.log("FAILED:", failure)
        try:
            s.screenshot("failure")
        except Exception:  # the screen may be gone already
            pass
        with s.cloud_cv:
            for line in s.cloud_lines:
                if shown_cloud_line(line):
                    s.log("cloud:", line)
        return 1
    finally:
        disarm_deadline()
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


def main(script, home_prefix, inner, stop_inner_alone, tools=("cloud",)):
    """The command line of a driver: --program, --grab, --artifacts and a path for each of
    its further `tools` (--cloud for the stand-in cloud, which it then starts).

    The outer run makes a private home and a session bus and runs `script`
    again inside them, where `inner(args)` does the test. A stop request goes
    to the inner run alone once it has written its pid (`stop_inner_alone`),
    so that the bus stays up while it cleans up; otherwise to the bus's
    whole process group."""
    parser = argparse.ArgumentParser()
    options = ("program", "grab", "artifacts") + tuple(tools)
    for name in options:
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--home", help=argparse.SUPPRESS)  # set by the outer run
    args = parser.parse_args()
    args.cloud = getattr(args, "cloud", None)
    if args.home:
        if stop_inner_alone:
            with open(os.path.join(args.home, "inner.pid"), "w") as f:
                f.write(str(os.getpid()))
        return inner(args)

    home = tempfile.mkdtemp(prefix=home_prefix)
    try:
        # A private session bus for the keyring and the program. In a process
        # group of its own, so that a stop request reaches the inner run, which
        # then cleans up after itself.
        child = subprocess.Popen(
            ["dbus-run-session", "--", sys.executable, os.path.abspath(script), "--home", home]
            + [part for name in options for part in ("--" + name, getattr(args, name))],
            env=private_environment(home), start_new_session=True)

        def forward(*_):
            if stop_inner_alone:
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


def toolbar_buttons(picture):
    """The [left, right] columns of the toolbar's glyphs on its middle row, right to left."""
    x0, y0, w, h = picture.box
    glyphs = []
    run = None
    for x in range(x0 + w - 1, x0, -1):
        if min(picture.at(x, y0 + h // 2)) < 200:
            run = [x, x] if run is None or run[0] - x > 6 else [x, run[1]]
            if glyphs and glyphs[-1][1] == run[1]:
                glyphs[-1] = run
            else:
                glyphs.append(run)
    return glyphs
