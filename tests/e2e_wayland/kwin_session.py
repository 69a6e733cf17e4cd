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
- there is no screencopy protocol for grim: given the tool "shot" (kivo-e2e-kwin-shot),
  screenshot() takes the pictures through KWin's own screenshot interface instead, which
  KWin opens only to programs whose installed desktop file lists it; the session installs
  one for the tool (and, given "program" and "program_entry", the program's own entry, its
  Exec the program's copy: see install_entry) in its own XDG_DATA_HOME before KWin starts;
- the Screenshot portal writes its file into ~/Pictures (made here), not /tmp;
- `wl-paste --list-types` never ends on an empty clipboard: clipboard_types() gives up.
"""

import json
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
             "Left": 105, "Right": 106, "Up": 103, "Down": 108, "Delete": 111, "minus": 12}
KEY_CODES.update({str(d): 2 + (d - 1) % 10 for d in range(10)})  # 1..9 are 2..10, 0 is 11
KEY_CODES.update(zip("qwertyuiop", range(16, 26)))
KEY_CODES.update(zip("asdfghjkl", range(30, 39)))
KEY_CODES.update(zip("zxcvbnm", range(44, 51)))
MODIFIER_WORDS = {"ctrl": "ctrl", "control": "ctrl", "shift": "shift", "alt": "alt",
                  "super": "super", "logo": "super"}

OUTPUT_SIZE = (1920, 1080)
OUTPUT_COUNT = 2


SCREENSHOT_INTERFACE = "org.kde.KWin.ScreenShot2"
RESTRICTED_KEY = "X-KDE-DBUS-Restricted-Interfaces"


class KWinSession(wayland_session.WaylandSession):
    desktop = "KDE"
    all_as_session_user = True
    shot = None  # the screen tool's copy, once installed
    portal_files = ("kde.portal",)
    portal_backends = (("xdg-desktop-portal-kde",
                        ["/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"],
                        "org.freedesktop.impl.portal.desktop.kde",
                        {"QT_QPA_PLATFORM": "wayland"}),)

    def install_entry(self, name, executable, template=None):
        """Installs the desktop file `name`.desktop in the session's XDG_DATA_HOME for
        `executable` (an absolute path), listing KWin's screenshot interface: `template`'s
        [Desktop Entry] keys (the program's own entry) with Exec the executable, else a
        minimal entry. KWin finds a caller's entry by its Exec, the caller's executable."""
        lines = ["[Desktop Entry]"]
        if template:
            with open(template) as f:
                lines = [line.rstrip("\n") for line in f
                         if not line.startswith(("Exec=", RESTRICTED_KEY + "="))]
        else:
            lines += ["Type=Application", "Name=%s" % name, "NoDisplay=true"]
        head = lines.index("[Desktop Entry]") + 1
        lines[head:head] = ["Exec=%s" % executable, "%s=%s" % (RESTRICTED_KEY,
                                                                 SCREENSHOT_INTERFACE)]
        folder = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name + ".desktop"), "w") as f:
            f.write("\n".join(lines) + "\n")
        for path in (os.path.dirname(folder), folder):
            os.chown(path, wayland_session.SESSION_UID, wayland_session.SESSION_UID)

    def _install_entries(self):
        """The entries KWin must know when it starts: the screen tool's, the program's."""
        self.shot = None
        if "shot" in self.tools:
            self.shot = self.reachable(self.tools["shot"])
            self.install_entry("kivo-e2e-kwin-shot", self.shot)
        if "program" in self.tools:
            self.program = self.reachable(self.tools["program"])
            self.install_entry("com.kivo.rulo", self.program, self.tools.get("program_entry"))

    def _start_compositor(self):
        self._install_entries()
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
        # What a script prints reaches KWin's log, where kwin_script() reads it.
        env = dict(self.env, QT_QPA_PLATFORM="offscreen", KWIN_WAYLAND_NO_PERMISSION_CHECKS="1",
                   QT_FORCE_STDERR_LOGGING="1",
                   QT_LOGGING_RULES="KWIN_UTILS.debug=true;kwin_scripting.debug=true;js.debug=true;qml.debug=true")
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

    def set_scale(self, name, scale):
        """Gives output `name` the scale, as the display settings would (kscreen-doctor,
        through KWin's output management); returns the outputs once KWin reports it."""
        done = subprocess.run(["setpriv", "--reuid=%d" % wayland_session.SESSION_UID,
                               "--regid=%d" % wayland_session.SESSION_UID, "--clear-groups",
                               "--", "kscreen-doctor", "output.%s.scale.%g" % (name, scale)],
                              env=dict(self.env, QT_QPA_PLATFORM="wayland"),
                              capture_output=True, timeout=60)
        check(done.returncode == 0, "kscreen-doctor failed: %s"
              % done.stderr.decode(errors="replace").strip())
        return poll("%s at scale %g" % (name, scale), lambda: (lambda outputs: outputs if any(
            o.name == name and o.scale == scale for o in outputs) else None)(self.outputs()),
            20, 0.1)

    def kwin_script(self, source, timeout=20):
        """Runs a KWin script (JavaScript, with `workspace`) once; the lines it gave to
        `say(text)`, once it has said "done" (which the wrapper does after `source`)."""
        self.scripts = getattr(self, "scripts", 0) + 1
        mark = "kivo-e2e-script-%d:" % self.scripts
        path = os.path.join(self.root, "script-%d.js" % self.scripts)
        with open(path, "w") as f:
            f.write("function say(text) { print(%r + text); }\n%s\nsay('done');\n"
                    % (mark, source))
        os.chmod(path, 0o644)
        name = "kivo-e2e-%d" % self.scripts
        loaded = self.run("dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                          "/Scripting", "org.kde.kwin.Scripting.loadScript",
                          "string:" + path, "string:" + name)
        found = re.search(r"int32 (-?\d+)", loaded.stdout.decode(errors="replace"))
        check(loaded.returncode == 0 and found and int(found.group(1)) >= 0,
              "KWin did not load the script: %s" % loaded.stderr.decode(errors="replace"))
        ran = None
        for where in ("/Scripting/Script%s" % found.group(1), "/%s" % found.group(1)):
            ran = self.run("dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                           where, "org.kde.kwin.Script.run")
            if ran.returncode == 0:
                break
        check(ran.returncode == 0, "KWin did not run the script: %s"
              % ran.stderr.decode(errors="replace"))

        def said():
            lines = [line.split(mark, 1)[1].rstrip('"')
                     for line in self.log_text("kwin").splitlines() if mark in line]
            return [lines[:-1]] if lines and lines[-1] == "done" else None
        try:
            return poll("KWin's script to finish", said, timeout, 0.05)[0]
        finally:
            self.run("dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin",
                     "/Scripting", "org.kde.kwin.Scripting.unloadScript", "string:" + name)

    def windows(self):
        """The windows KWin manages, as (caption, logical x, y, width, height)."""
        lines = self.kwin_script("""
            for (const w of workspace.clientList()) {
                const g = w.frameGeometry;
                say(JSON.stringify([w.caption, g.x, g.y, g.width, g.height]));
            }""")
        return [tuple(json.loads(line)) for line in lines]

    def close_window(self, caption):
        """Closes the windows with this caption, as their close button would."""
        self.kwin_script("""
            for (const w of workspace.clientList()) {
                if (w.caption == %s) w.closeWindow();
            }""" % json.dumps(caption))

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
        """Types lower-case letters, digits, spaces and hyphens."""
        for char in text:
            self.key({" ": "space", "-": "minus"}.get(char, char))

    def screenshot(self, output=None, region=None):
        """A PNG of the screen through KWin's screenshot interface, without the pointer: the
        whole layout at the largest scale, one output (by name) at its own, or a logical
        `region` (x, y, width, height) at scale 1."""
        check(self.shot, "KWinSession takes screenshots only with the tool \"shot\"")
        outputs = self.outputs()
        if output:
            found = [o for o in outputs if o.name == output]
            check(found, "no output %s in %s" % (output, outputs))
            o = found[0]
            area = (o.x, o.y, o.width, o.height, o.scale)
        elif region:
            area = tuple(region) + (1,)
        else:
            area = self.layout() + (max(o.scale for o in outputs),)
        done = self.run("setpriv", "--reuid=%d" % wayland_session.SESSION_UID,
                        "--regid=%d" % wayland_session.SESSION_UID, "--clear-groups", "--",
                        self.shot, *(str(v) for v in area), timeout=60)
        check(done.returncode == 0 and done.stdout, "kivo-e2e-kwin-shot failed: %s"
              % done.stderr.decode(errors="replace").strip())
        return done.stdout

    def save_screenshot(self, name):
        if not self.shot:
            self.log("no screenshot of KWin's screen for %s" % name)
            return None
        return super().save_screenshot(name)

    def clipboard_types(self):
        """The MIME types the clipboard offers now; none when it is empty (where wl-paste
        waits for an offer that never comes)."""
        try:
            done = self.run("wl-paste", "--list-types", timeout=5)
        except subprocess.TimeoutExpired:
            return []
        return done.stdout.decode().split() if done.returncode == 0 else []
