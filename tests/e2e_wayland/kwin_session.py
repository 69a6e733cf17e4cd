"""A headless KWin 5.27 desktop for the end-to-end tests, with the API of WaylandSession.

    with KWinSession(artifacts, {"pointer": path}) as s: ...

KWin's virtual backend gives outputs of one size and one scale (Virtual-0, Virtual-1, ...,
side by side). Its restricted interfaces (the fake input the pointer and the keys go
through, the screenshot interface xdg-desktop-portal-kde uses) are only for clients whose
executable KWin can see, and KWin runs as uid 65534, like sway: so here every process of
the session runs as that user, the bus, the portal, and the programs a test starts too. The
test itself stays root and reads their files.

Differences from the sway session:
- keys go through KWin's fake input with the real keymap: ctrl+shift+1 arrives as the
  keysym "exclam" with Ctrl and Shift held;
- there is no screencopy protocol, so screenshot() is not offered (use the portal);
- the Screenshot portal writes its file into ~/Pictures (made here), not /tmp.
"""

import os
import re
import shutil
import subprocess

import wayland_session
from wayland_session import Failure, Output, check, poll

__all__ = ["KWinSession", "KEY_CODES"]

# Linux key codes of the key names key() and type_text() take.
KEY_CODES = {"Escape": 1, "BackSpace": 14, "Tab": 15, "Return": 28, "space": 57,
             "ctrl": 29, "shift": 42, "alt": 56, "super": 125, "Shift_L": 42, "Control_L": 29,
             "Left": 105, "Right": 106, "Up": 103, "Down": 108, "Delete": 111}
KEY_CODES.update({str(d): 2 + (d - 1) % 10 for d in range(10)})  # 1..9 are 2..10, 0 is 11
KEY_CODES.update(zip("qwertyuiop", range(16, 26)))
KEY_CODES.update(zip("asdfghjkl", range(30, 39)))
KEY_CODES.update(zip("zxcvbnm", range(44, 51)))
MODIFIER_WORDS = {"ctrl": "ctrl", "control": "ctrl", "shift": "shift", "alt": "alt",
                  "super": "super", "logo": "super"}

OUTPUT_SIZE = (1920, 1080)
OUTPUT_COUNT = 2


class KWinSession(wayland_session.WaylandSession):
    desktop = "KDE"
    all_as_session_user = True
    portal_files = ("kde.portal",)
    portal_backends = (("xdg-desktop-portal-kde",
                        ["/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"],
                        "org.freedesktop.impl.portal.desktop.kde",
                        {"QT_QPA_PLATFORM": "wayland"}),)

    def _start_compositor(self):
        # Debian's binary carries a file capability that these machines refuse to grant; a
        # copy carries none.
        kwin = os.path.join(self.root, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", kwin)
        os.chmod(kwin, 0o755)
        # KDE's Screenshot portal fails without the folder it writes into.
        pictures = os.path.join(self.home, "Pictures")
        os.mkdir(pictures)
        os.chown(pictures, wayland_session.SESSION_UID, wayland_session.SESSION_UID)
        socket = "kwin-0"
        env = dict(self.env, QT_QPA_PLATFORM="offscreen", KWIN_WAYLAND_NO_PERMISSION_CHECKS="1")
        compositor = self._popen("kwin", [kwin, "--virtual", "--width", str(OUTPUT_SIZE[0]),
                                          "--height", str(OUTPUT_SIZE[1]), "--output-count",
                                          str(OUTPUT_COUNT), "--socket", socket,
                                          "--no-lockscreen"], env=env)
        self.env["WAYLAND_DISPLAY"] = socket

        def up():
            self._alive(compositor)
            if not os.path.exists(os.path.join(self.runtime, socket)):
                return False
            try:
                return len(self.outputs()) == OUTPUT_COUNT
            except Failure:
                return False
        poll("KWin to start with %d outputs" % OUTPUT_COUNT, up, 60)

    def _start_input(self):
        # Fake input is the one device for the pointer and the keys.
        self.pointer = self._popen("pointer", [self.reachable(self.tools["pointer"])],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._pointer_answer("the fake input to start")

    def outputs(self):
        """The outputs, from KWin's support information."""
        reply = self.run("dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                         "/KWin", "org.kde.KWin.supportInformation")
        check(reply.returncode == 0, "KWin gave no support information: %s"
              % reply.stderr.decode(errors="replace").strip())
        found = []
        text = reply.stdout.decode(errors="replace")
        for block in re.split(r"\nScreen \d+:\n", text)[1:]:
            name = re.search(r"^Name: (\S+)", block, re.M)
            geometry = re.search(r"^Geometry: (-?\d+),(-?\d+),(\d+)x(\d+)", block, re.M)
            scale = re.search(r"^Scale: ([\d.]+)", block, re.M)
            if name and geometry and scale:
                x, y, width, height = (int(v) for v in geometry.groups())
                factor = float(scale.group(1))
                factor = int(factor) if factor.is_integer() else factor
                found.append(Output(name.group(1), x, y, width, height, factor,
                                    round(width * factor), round(height * factor)))
        return sorted(found, key=lambda o: (o.x, o.y))

    def windows(self):
        raise Failure("KWinSession has no window list")

    def swaymsg(self, *words, kind=None):
        raise Failure("KWinSession has no sway IPC")

    def _key_code(self, name):
        code = KEY_CODES.get(name, KEY_CODES.get(name.lower()))
        check(code is not None, "no key code for %r" % name)
        return code

    def key(self, combo):
        """Presses and releases a key with modifiers: "ctrl+shift+1", "Escape"."""
        *mods, name = combo.split("+")
        for mod in mods:
            check(mod.lower() in MODIFIER_WORDS, "unknown modifier %r in %r" % (mod, combo))
        codes = [KEY_CODES[MODIFIER_WORDS[mod.lower()]] for mod in mods] + [self._key_code(name)]
        for code in codes:
            self._pointer("key %d press" % code, "%s down" % combo)
        for code in reversed(codes):
            self._pointer("key %d release" % code, "%s up" % combo)

    def type_text(self, text):
        """Types lower-case letters, digits and spaces."""
        for char in text:
            self.key("space" if char == " " else char)

    def screenshot(self, output=None, region=None):
        raise Failure("KWin has no screencopy protocol for grim: take pictures through the "
                      "Screenshot portal")

    def save_screenshot(self, name):
        self.log("no screenshot of KWin's screen for %s" % name)
        return None
