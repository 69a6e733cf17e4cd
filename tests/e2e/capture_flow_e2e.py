#!/usr/bin/env python3
"""End-to-end test of the real kivo-rulo program under Xvfb.

A private X server (3840 x 1080, two monitors side by side), a private D-Bus
session with an unlocked GNOME keyring, a known pattern on the screen; then
the program as a user meets it: the shortcut opens the overlay on the monitor
under the pointer, a drag selects a region, the toolbar appears where the
placement rule puts it, its copy button puts exactly that region of the
screen on the clipboard, and the capture files are gone. Esc and a right
click cancel a capture; a second start hands over to the first instance.

Screenshots of every stage go to the artifacts folder.

Usage: capture_flow_e2e.py --program PATH --paint PATH --artifacts DIR
Standard library only.
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

SCREEN_W, SCREEN_H = 3840, 1080
RIGHT_X = 1920  # the right monitor starts here


def log(*parts):
    print("e2e:", *parts, flush=True)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# --- PNG reading (8-bit RGB / RGBA, not interlaced) ---------------------------


def decode_png(data):
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file")
    pos = 8
    idat = b""
    width = height = colour = depth = None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            check(depth == 8 and colour in (2, 6) and interlace == 0,
                  "unsupported PNG layout (depth %s colour %s)" % (depth, colour))
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    prev = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def pixel(image, x, y):
    _, _, channels, rows = image
    row = rows[y]
    return tuple(row[x * channels:x * channels + 3])


def pattern(x, y):
    """The colour paint_pattern puts at screen pixel (x, y)."""
    return (x & 0xFF, y & 0xFF, (((x >> 8) << 4) | (y >> 8)) & 0xFF)


# --- the session --------------------------------------------------------------


class Session:
    def __init__(self, args):
        self.args = args
        self.artifacts = os.path.abspath(args.artifacts)
        os.makedirs(self.artifacts, exist_ok=True)
        for name in os.listdir(self.artifacts):  # screenshots of an earlier run
            if name.endswith(".png"):
                os.remove(os.path.join(self.artifacts, name))
        self.home = tempfile.mkdtemp(prefix="kivo-e2e-")
        self.env = dict(os.environ)
        for key in ("WAYLAND_DISPLAY", "KIVO_TRACE_TIMING"):
            self.env.pop(key, None)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "NO_AT_BRIDGE": "1",
            # Nobody answers here: the flow under test needs no cloud.
            "KIVO_CLOUD_BASE_URL": "http://127.0.0.1:9/v1",
        })
        self.captures = os.path.join(self.home, "cache", "com.kivo.rulo", "captures")
        self.xvfb = None
        self.program = None
        self.stage = 0

    # processes

    def run(self, *command, input_bytes=None, timeout=20):
        return subprocess.run(list(command), env=self.env, input=input_bytes, capture_output=True,
                              timeout=timeout)

    def start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
             "%dx%dx24" % (SCREEN_W, SCREEN_H), "-nolisten", "tcp", "-noreset"],
            pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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

    def define_monitors(self):
        """Two 1920 x 1080 monitors on the one screen, if RandR takes them."""
        self.run("xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none")
        # Claiming the screen's output retires the output's own whole-screen monitor.
        self.run("xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "screen")
        listed = self.run("xrandr", "--listmonitors").stdout.decode()
        log("monitors:", " | ".join(listed.strip().splitlines()))
        check("LEFT" in listed and "RIGHT" in listed,
              "this Xvfb does not take RandR monitors (xrandr --setmonitor)")

    def start_keyring(self):
        # The password creates and unlocks the "login" collection.
        result = self.run("gnome-keyring-daemon", "--unlock", "--components=secrets",
                          input_bytes=b"kivo-e2e", timeout=20)
        for line in result.stdout.decode().splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                self.env[key] = value
        probe = self.run("secret-tool", "store", "--label=kivo-e2e", "kivo-e2e", "probe",
                         input_bytes=b"ok")
        log("keyring:", "unlocked" if probe.returncode == 0 else
            "not usable (%s)" % probe.stderr.decode().strip())

    def start_program(self, extra_env=None):
        env = dict(self.env)
        env.update(extra_env or {})
        self.stderr_path = os.path.join(self.artifacts, "kivo-rulo.stderr.txt")
        self.program = subprocess.Popen([self.args.program], env=env,
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(self.stderr_path, "wb"))

    def stop(self):
        if self.program and self.program.poll() is None:
            self.program.kill()
            self.program.wait()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    # the screen

    def xdotool(self, *args):
        return self.run("xdotool", *args).stdout.decode()

    def windows(self, title):
        out = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        return [w for w in out.split() if w]

    def geometry(self, window):
        values = {}
        for line in self.xdotool("getwindowgeometry", "--shell", window).splitlines():
            if "=" in line:
                key, value = line.split("=", 1)
                values[key] = int(value)
        return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]

    def wait_window(self, title, present=True, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(title)
            if bool(found) == present:
                return found
            check(self.program.poll() is None,
                  "the program ended (code %s) while waiting for %r" % (self.program.returncode,
                                                                     title))
            time.sleep(0.05)
        raise Failure("window %r %s" % (title, "never appeared" if present else "did not go"))

    def screenshot(self, name):
        self.stage += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.stage, name))
        self.run("import", "-window", "root", path)
        with open(path, "rb") as f:
            return decode_png(f.read())

    def capture_files(self):
        if not os.path.isdir(self.captures):
            return []
        return sorted(os.listdir(self.captures))


# --- the stages ---------------------------------------------------------------


def expect_pattern_everywhere_but(screen, boxes):
    """Spot checks of the pattern outside the given windows."""
    def inside(x, y):
        return any(bx <= x < bx + bw and by <= y < by + bh for bx, by, bw, bh in boxes)
    for x in range(5, SCREEN_W, 397):
        for y in range(5, SCREEN_H, 211):
            if not inside(x, y):
                check(pixel(screen, x, y) == pattern(x, y),
                      "screen pixel (%d, %d) is %s, not the pattern %s"
                      % (x, y, pixel(screen, x, y), pattern(x, y)))


def open_overlay(s, at):
    s.xdotool("mousemove", str(at[0]), str(at[1]))
    time.sleep(0.1)
    s.xdotool("key", "ctrl+shift+1")
    overlay = s.wait_window("Kivo Rulo Capture")[0]
    geometry = s.geometry(overlay)
    check(geometry == (RIGHT_X, 0, 1920, 1080),
          "overlay at %s, expected over the right monitor (1920, 0, 1920, 1080)" % (geometry,))
    return overlay


def overlay_is_painted(s, name):
    """The overlay shows the frozen picture, dimmed: not blank, not the bare screen."""
    deadline = time.monotonic() + 10
    while True:
        screen = s.screenshot(name)
        x, y = RIGHT_X + 700, 700  # away from the hint at the top
        seen = pixel(screen, x, y)
        raw = pattern(x, y)
        dimmed = tuple(round(c * (1 - 87 / 255) + d * 87 / 255) for c, d in zip(raw, (9, 13, 11)))
        close = all(abs(a - b) <= 3 for a, b in zip(seen, dimmed))
        distinct = len({pixel(screen, RIGHT_X + dx, 600 + dy) for dx in range(0, 1900, 190)
                        for dy in range(0, 400, 100)})
        if close and distinct > 5:
            return
        if time.monotonic() > deadline:
            raise Failure("overlay not painted as the dimmed capture: pixel %s, expected about %s "
                          "(%d distinct colours) - a blank web view?" % (seen, dimmed, distinct))
        time.sleep(0.2)


def stage_copy(s):
    open_overlay(s, (2600, 600))
    overlay_is_painted(s, "overlay")
    check(len(s.capture_files()) == 1, "expected one capture file, found %s" % s.capture_files())

    # Drag from (2100, 200) to (2400, 350): page pixels (180, 200) to (480, 350).
    s.xdotool("mousemove", "2100", "200", "mousedown", "1")
    for x, y in ((2150, 230), (2250, 300), (2400, 350)):
        time.sleep(0.05)
        s.xdotool("mousemove", str(x), str(y))
    time.sleep(0.1)
    s.screenshot("dragging")
    s.xdotool("mouseup", "1")
    s.wait_window("Kivo Rulo Capture", present=False)
    toolbar = s.wait_window("Kivo Rulo")[0]
    # Beside the cursor (2400, 350) on the right monitor at scale 1:
    # x = 2400 + 10, y = 350 + 12, and it fits, so no flip.
    deadline = time.monotonic() + 5
    while s.geometry(toolbar) != (2410, 362, 240, 42) and time.monotonic() < deadline:
        time.sleep(0.05)
    check(s.geometry(toolbar) == (2410, 362, 240, 42),
          "toolbar at %s, expected (2410, 362, 240, 42)" % (s.geometry(toolbar),))
    time.sleep(0.3)  # its entry animation
    screen = s.screenshot("toolbar")
    others = [s.geometry(w) for w in s.windows("Kivo Rulo 设置")]
    expect_pattern_everywhere_but(screen, [(2410, 362, 240, 42)] + others)

    # The copy button: the icon left of the close icon, the two rightmost
    # glyphs on the strip's middle row.
    glyphs = []
    run = None
    for x in range(2410 + 239, 2410, -1):
        dark = min(pixel(screen, x, 362 + 21)) < 200
        if dark:
            run = [x, x] if run is None or run[0] - x > 6 else [x, run[1]]
            if glyphs and glyphs[-1][1] == run[1]:
                glyphs[-1] = run
            else:
                glyphs.append(run)
    check(len(glyphs) >= 3, "cannot find the toolbar's buttons: %s" % glyphs)
    copy_x = (glyphs[1][0] + glyphs[1][1]) // 2
    s.xdotool("mousemove", str(copy_x), str(362 + 21), "click", "1")
    s.wait_window("Kivo Rulo", present=False)
    png = s.run("xclip", "-selection", "clipboard", "-t", "image/png", "-o").stdout
    with open(os.path.join(s.artifacts, "clipboard.png"), "wb") as f:
        f.write(png)
    image = decode_png(png)
    check(image[:2] == (300, 150), "clipboard image is %dx%d, expected 300x150" % image[:2])
    for y in range(150):
        for x in range(300):
            got = pixel(image, x, y)
            want = pattern(2100 + x, 200 + y)
            check(got == want, "clipboard pixel (%d, %d) is %s, the screen had %s"
                  % (x, y, got, want))
    targets = s.run("xclip", "-selection", "clipboard", "-t", "TARGETS", "-o").stdout.decode()
    check("image/bmp" in targets, "no image/bmp on the clipboard: %s" % targets.split())
    check(s.capture_files() == [], "capture files left: %s" % s.capture_files())
    log("copy: the clipboard holds the 300x150 region exactly; capture files gone")


def stage_cancel(s):
    for how in ("escape", "right-click"):
        open_overlay(s, (3000, 800))
        overlay_is_painted(s, "overlay-before-" + how)
        if how == "escape":
            s.xdotool("key", "Escape")
        else:
            s.xdotool("click", "3")
        s.wait_window("Kivo Rulo Capture", present=False)
        s.screenshot("after-" + how)
        deadline = time.monotonic() + 5
        while s.capture_files() and time.monotonic() < deadline:
            time.sleep(0.05)
        check(s.capture_files() == [], "capture files left after %s: %s"
              % (how, s.capture_files()))
        log("cancel by", how, "closed the overlay and removed the capture")


def stage_second_start(s):
    settings = s.windows("Kivo Rulo 设置")
    check(settings, "the settings window is not shown")
    x, y, w, _ = s.geometry(settings[0])
    # The header's close button, top right.
    s.xdotool("mousemove", str(x + w - 25), str(y + 22), "click", "1")
    s.wait_window("Kivo Rulo 设置", present=False)
    s.screenshot("settings-closed")
    second = s.run(s.args.program, timeout=30)
    check(second.returncode == 0, "second start ended with %d: %s"
          % (second.returncode, second.stderr.decode()[-500:]))
    s.wait_window("Kivo Rulo 设置")
    s.screenshot("settings-after-second-start")
    check(s.program.poll() is None, "the first instance ended")
    log("second start handed over (exit 0) and the first shows its settings")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--paint", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()

    if not args.inner:
        # A private session bus for the keyring and everything else.
        command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                   "--program", args.program, "--paint", args.paint, "--artifacts",
                   args.artifacts, "--inner"]
        return subprocess.call(command)

    s = Session(args)
    try:
        s.start_xvfb()
        s.define_monitors()
        s.start_keyring()
        check(s.run(args.paint).returncode == 0, "could not paint the pattern")
        s.start_program()
        s.wait_window("Kivo Rulo 设置")
        s.xdotool("mousemove", "10", "10")
        time.sleep(0.5)
        s.screenshot("started")
        stage_copy(s)
        stage_cancel(s)
        stage_second_start(s)
        s.program.send_signal(signal.SIGTERM)
        code = s.program.wait(timeout=20)
        check(code == 0, "the program ended with %d after SIGTERM" % code)
        check(s.capture_files() == [], "capture files left at exit")
        log("passed; screenshots in", s.artifacts)
        return 0
    except Failure as failure:
        log("FAILED:", failure)
        try:
            s.screenshot("failure")
        except Exception:  # the screen may be gone already
            pass
        return 1
    finally:
        s.stop()


if __name__ == "__main__":
    sys.exit(main())
