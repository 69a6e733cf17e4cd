"""A headless GNOME Shell 43 desktop for the end-to-end tests, with the API of WaylandSession.

    with GnomeSession(artifacts, {"input": path}) as s: ...

Two virtual monitors side by side (1920x1080 and 1280x720, scale 1), gsd-media-keys for the
custom keybindings, PipeWire, and xdg-desktop-portal with the GNOME backend and the shell's
own access dialog. gnome-shell wants a system bus too: a private bus stands in for it.

Every process of the session runs as uid 65534, like KWin's: the shell, its buses and dconf,
the portal, the programs a test starts and what a keybinding runs. The test stays root and
reads their files.

Differences from the sway session:
- keys and the pointer go through Mutter's RemoteDesktop interface (kivo-e2e-gnome-input),
  keys as keysyms; the shell starts in the Overview, left here with Escape;
- pictures of the screen come through the Screenshot portal: the first one asks in the
  shell's real access dialog, which the session answers (for the test's own, unnamed app);
- spawn_as_app() starts a program the way a desktop launcher does, in a systemd-style scope
  `app-<ID>-<n>.scope`, from which the portal takes its app id.
"""

import os
import re
import subprocess
import threading
from urllib.parse import unquote, urlparse

import wayland_session
from wayland_session import Failure, Output, check, poll

__all__ = ["GnomeSession", "KEYSYMS"]

MONITORS = ((1920, 1080), (1280, 720))

# X keysyms of the key names key() and type_text() take (letters and digits are their own).
KEYSYMS = {"Escape": 0xFF1B, "Tab": 0xFF09, "Return": 0xFF0D, "BackSpace": 0xFF08,
           "space": 0x20, "minus": 0x2D, "Left": 0xFF51, "Up": 0xFF52, "Right": 0xFF53,
           "Down": 0xFF54, "Delete": 0xFFFF,
           "ctrl": 0xFFE3, "shift": 0xFFE1, "alt": 0xFFE9, "super": 0xFFEB}
MODIFIER_WORDS = {"ctrl": "ctrl", "control": "ctrl", "shift": "shift", "alt": "alt",
                  "super": "super", "logo": "super"}

# Where systemd would put a user's app scopes; the portal reads the app id from the name.
APP_SLICE = "/sys/fs/cgroup/unified/user.slice/user-%d.slice/user@%d.service/app.slice" % (
    wayland_session.SESSION_UID, wayland_session.SESSION_UID)

# The shell's access dialog, while it is open, is a request object of its portal.
ACCESS_PORTAL = "org.gnome.Shell.Portal"
REQUEST_ROOT = "/org/freedesktop/portal/desktop/request"


class GnomeSession(wayland_session.WaylandSession):
    desktop = "GNOME"
    all_as_session_user = True
    portal_files = ("gnome.portal", "gnome-shell.portal")
    portal_backends = (("xdg-desktop-portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome"],
                        "org.freedesktop.impl.portal.desktop.gnome", {}),)

    def __init__(self, *args, applications=(), **kwargs):
        super().__init__(*args, **kwargs)
        # (desktop file name, its text): installed for the user before the shell starts,
        # so that the shell knows the apps by their ids. "{bin}" in the text stands for the
        # folder of reachable() copies (the shell ignores an entry whose program is not
        # there: every tool is copied first).
        self.applications = applications
        self.scopes = []
        self.monitors = []

    # --- starting the parts ---

    def _start_bus(self):
        super()._start_bus()
        # The system bus gnome-shell looks for: a second private bus of the same kind.
        session_address = self.env["DBUS_SESSION_BUS_ADDRESS"]
        config = os.path.join(self.root, "bus.conf")
        with open(config) as f:
            text = f.read()
        system_config = os.path.join(self.root, "system-bus.conf")
        with open(system_config, "w") as f:
            f.write(text.replace(os.path.join(self.runtime, "bus"),
                                 os.path.join(self.runtime, "system_bus")))
        read_fd, write_fd = os.pipe()
        bus = self._popen("system-bus", ["dbus-daemon", "--config-file=" + system_config,
                                         "--nofork", "--print-address=%d" % write_fd],
                          pass_fds=[write_fd])
        os.close(write_fd)
        address = wayland_session.first_line(read_fd)
        check(address.strip(), "the stand-in system bus did not start")
        self._alive(bus)
        self.env["DBUS_SYSTEM_BUS_ADDRESS"] = address.decode().strip()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = session_address

    def gsettings(self, *words):
        """Runs gsettings in the session (as its user, on its dconf); the output."""
        done = self.run(*self._as_user(["gsettings"] + list(words)))
        check(done.returncode == 0, "gsettings %s failed: %s"
              % (" ".join(words), done.stderr.decode(errors="replace").strip()))
        return done.stdout.decode().strip()

    def _as_user(self, command):
        return ["setpriv", "--reuid=%d" % wayland_session.SESSION_UID,
                "--regid=%d" % wayland_session.SESSION_UID, "--clear-groups", "--"] + command

    def _start_compositor(self):
        # A plain background the pictures can be read against, new windows in the middle of
        # their monitor, no animations to wait for, and a caret that does not blink: a
        # field's text is still once it is typed (the portal's pictures are slow enough that
        # two in a row would see a blinking caret differ).
        for schema, key, value in (
                ("org.gnome.desktop.background", "picture-options", "none"),
                ("org.gnome.desktop.background", "primary-color", "#1d5b8c"),
                ("org.gnome.desktop.background", "color-shading-type", "solid"),
                ("org.gnome.mutter", "center-new-windows", "true"),
                ("org.gnome.desktop.interface", "enable-animations", "false"),
                ("org.gnome.desktop.interface", "cursor-blink", "false")):
            self.gsettings("set", schema, key, value)
        for tool in self.tools.values():
            self.reachable(tool)
        folder = os.path.join(self.home, "data", "applications")
        os.makedirs(folder)
        for name, text in self.applications:
            with open(os.path.join(folder, name), "w") as f:
                f.write(text.replace("{bin}", os.path.join(self.root, "bin")))
        for made in (os.path.dirname(folder), folder):
            os.chown(made, wayland_session.SESSION_UID, wayland_session.SESSION_UID)
        socket = "gnome-0"
        command = ["gnome-shell", "--headless", "--wayland", "--no-x11",
                   "--wayland-display", socket]
        for width, height in MONITORS:
            command += ["--virtual-monitor", "%dx%d" % (width, height)]
        shell = self._popen("gnome-shell", command)
        self.env["WAYLAND_DISPLAY"] = socket

        def up():
            self._alive(shell)
            names = self.bus_names()
            return (os.path.exists(os.path.join(self.runtime, socket))
                    and {"org.gnome.Shell", "org.gnome.Mutter.RemoteDesktop",
                         ACCESS_PORTAL} <= names)
        poll("gnome-shell to start", up, 60, 0.1)
        # The custom keybindings are gsd-media-keys's.
        media_keys = self._popen("gsd-media-keys", ["/usr/libexec/gsd-media-keys"])
        poll("gsd-media-keys to own its name", lambda: self._alive(media_keys)
             or "org.gnome.SettingsDaemon.MediaKeys" in self.bus_names(), 30, 0.1)

    def _start_input(self):
        self.pointer = self._popen("input", [self.reachable(self.tools["input"])],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        lines = []

        def read():
            for raw in self.pointer.popen.stdout:
                line = raw.decode().strip()
                lines.append(line)
                if not line.startswith("output "):
                    return
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(30)
        check(lines and lines[-1] == "ready", "the remote desktop input did not start: %s"
              % (lines[-1:] or "no answer"))
        for line in lines[:-1]:
            name, x, y, width, height, scale = line.split()[1:]
            factor = float(scale)
            factor = int(factor) if factor.is_integer() else factor
            self.monitors.append(Output(name, int(x), int(y), int(width), int(height), factor,
                                        round(int(width) * factor), round(int(height) * factor)))
        self.monitors.sort(key=lambda o: (o.x, o.y))
        # The shell starts in the Overview.
        self.key("Escape")
        poll("the shell to leave the Overview", lambda: not self.overview_active(), 20, 0.1)
        # The test's own pictures: the first asks once, in the shell's dialog.
        self.screenshot()

    def stop(self, failed=False):
        super().stop(failed)
        for scope in self.scopes:
            try:
                os.rmdir(scope)
            except OSError:
                pass
        self.scopes = []

    # --- the shell ---

    def overview_active(self):
        reply = self.run("dbus-send", "--session", "--print-reply", "--dest=org.gnome.Shell",
                         "/org/gnome/Shell", "org.freedesktop.DBus.Properties.Get",
                         "string:org.gnome.Shell", "string:OverviewActive")
        check(reply.returncode == 0, "the shell told nothing of its Overview: %s"
              % reply.stderr.decode(errors="replace").strip())
        return "boolean true" in reply.stdout.decode()

    def _requests(self, name, interface):
        reply = self.run("gdbus", "introspect", "--session", "--dest", name,
                         "--object-path", REQUEST_ROOT, "--recurse")
        if reply.returncode != 0:
            return []
        found, path = [], None
        for line in reply.stdout.decode(errors="replace").splitlines():
            match = re.match(r"\s*node (\S+)", line)
            if match:
                path = match.group(1)
            elif ("interface %s {" % interface) in line and path:
                found.append(path)
        return found

    def access_dialogs(self):
        """The shell's access dialogs open now (their request paths)."""
        return self._requests(ACCESS_PORTAL, "org.freedesktop.impl.portal.Request")

    def portal_requests(self):
        """The portal's requests in flight (their paths)."""
        return self._requests("org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request")

    def after_portal_request(self, what):
        """Waits for a program's portal request to come and go: the shell takes one picture
        at a time, and the test's own must not meet the program's."""
        try:
            poll("%s: a portal request" % what, lambda: self.portal_requests() or None, 10, 0.05)
        except Failure:
            return  # came and went before the first look
        poll("%s: the portal request to end" % what, lambda: not self.portal_requests(), 30, 0.05)

    def answer_access_dialog(self, allow=True):
        """Waits for the shell's access dialog and answers it with the keys."""
        poll("the shell's access dialog", lambda: self.access_dialogs() or None, 30, 0.1)
        # The dialog's buttons: Deny, then Allow; the focus starts on neither.
        if allow:
            self.key("Tab")
        self.key("Return")
        poll("the access dialog to close", lambda: not self.access_dialogs(), 20, 0.1)

    def outputs(self):
        return list(self.monitors)

    def windows(self):
        raise Failure("GnomeSession has no window list")

    def swaymsg(self, *words, kind=None):
        raise Failure("GnomeSession has no sway IPC")

    # --- input ---

    def _keysym(self, name):
        if name in KEYSYMS:
            return KEYSYMS[name]
        if name.lower() in KEYSYMS:
            return KEYSYMS[name.lower()]
        check(len(name) == 1 and 0x20 < ord(name) < 0x7F, "no keysym for %r" % name)
        return ord(name)

    def key(self, combo):
        """Presses and releases a key with modifiers: "ctrl+shift+1", "Escape"."""
        *mods, name = combo.split("+")
        for mod in mods:
            check(mod.lower() in MODIFIER_WORDS, "unknown modifier %r in %r" % (mod, combo))
        syms = [KEYSYMS[MODIFIER_WORDS[mod.lower()]] for mod in mods] + [self._keysym(name)]
        for sym in syms:
            self._pointer("keysym %d down" % sym, "%s down" % combo)
        for sym in reversed(syms):
            self._pointer("keysym %d up" % sym, "%s up" % combo)

    def type_text(self, text):
        """Types printable ASCII, one keysym each."""
        for char in text:
            self.key("space" if char == " " else char)

    def pointer_move(self, x, y):
        self._pointer("move %d %d" % (x, y), "a move to (%s, %s)" % (x, y))

    # --- the screen ---

    def screenshot(self, output=None, region=None):
        """A PNG of the whole layout through the Screenshot portal."""
        check(output is None and region is None, "GnomeSession takes whole pictures only")
        shot = subprocess.Popen(self._as_user([self.reachable(self.tools["input"]), "--shot"]),
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        first = not getattr(self, "_shot_allowed", False)
        try:
            if first:
                self.answer_access_dialog()
            out, err = shot.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            raise Failure("the Screenshot portal gave the test no picture in 90 s")
        finally:
            if shot.poll() is None:
                shot.kill()
                shot.wait()
        line = out.decode(errors="replace").strip()
        check(line.startswith("ok "), "no screenshot from the portal: %s %s"
              % (line, err.decode(errors="replace").strip()))
        self._shot_allowed = True
        path = unquote(urlparse(line[3:]).path)
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        return data

    # --- programs ---

    def spawn_as_app(self, app_id, command, log_name=None, env=None, **options):
        """Starts a program as a desktop launcher would, in a scope named for `app_id`; the
        portal knows it by that id. The Popen."""
        scope = os.path.join(APP_SLICE, "app-%s-%d.scope" % (app_id, len(self.scopes) + 1
                                                             + 1000 * os.getpid()))
        os.makedirs(scope)
        self.scopes.append(scope)
        procs = os.path.join(scope, "cgroup.procs")

        def enter():
            with open(procs, "w") as f:
                f.write(str(os.getpid()))
        return self.spawn(command, log_name=log_name, env=env, preexec_fn=enter, **options)

    def reachable(self, path):
        # One copy per session and name.
        copy = os.path.join(self.root, "bin", os.path.basename(path))
        if os.path.exists(copy):
            return copy
        return super().reachable(path)
