"""A headless Wayland desktop for the end-to-end tests: sway with two outputs of different
scales, its input, clipboard and screen, and the Screenshot portal.

    with WaylandSession(artifacts, tools) as s:   # or s.start() ... s.stop(failed)
        program = s.spawn([path], log_name="kivo-rulo")
        s.key("ctrl+shift+1")
        s.pointer_move(2000, 100); s.pointer_press(); s.pointer_release()

sway refuses to run as root, so it runs as uid 65534 (nobody) with a private runtime folder
that the test, which runs as root, reaches too. Everything else runs as root: the session
bus (which also lets uid 65534 in, so that what sway runs, such as a key binding's command,
reaches it), PipeWire and WirePlumber, xdg-desktop-portal with just the wlr and gtk
backends, and the programs the test starts. The portal runs as the same user as the
program on purpose: it looks at its caller's /proc entry, which another user may not read.

Every step waits for a condition, never a fixed time. Each process runs in a session of
its own, and the teardown ends those sessions whole, with whatever the bus started in
them. The processes' output goes to log files, which are copied into the artifacts folder
when the run failed.

Standard library only; the drivers' helpers come from tests/e2e/desktop_session.py.
"""

import collections
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from desktop_session import (  # noqa: E402
    Failure, arm_deadline, check, disarm_deadline, first_line, poll)

__all__ = ["WaylandSession", "BindingEvents", "Output", "Failure", "check", "poll", "png_size",
           "SESSION_UID", "PORTAL_SCREENSHOT_FILE", "DEFAULT_OUTPUTS", "BUTTONS"]

# The user sway and the commands it runs are started as.
SESSION_UID = 65534

# Where xdg-desktop-portal-wlr 0.7 has grim write every screenshot: one file for the
# whole machine, so the tests that call the portal take a RESOURCE_LOCK in CTest.
PORTAL_SCREENSHOT_FILE = "/tmp/out.png"

# (name, mode width, mode height, scale, logical x, logical y)
DEFAULT_OUTPUTS = (("HEADLESS-1", 1920, 1080, 1, 0, 0),
                   ("HEADLESS-2", 2560, 1440, 2, 1920, 0))

# Linux input event codes of the pointer's buttons.
BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112}

# Modifier words of key(), as wtype names them.
MODIFIERS = {"ctrl": "ctrl", "control": "ctrl", "shift": "shift", "alt": "alt",
             "super": "logo", "logo": "logo", "altgr": "altgr"}

Output = collections.namedtuple("Output", "name x y width height scale pixel_width pixel_height")
Output.__doc__ = """An output: its logical rectangle (x, y, width, height) in the layout, its
scale, and its size in pixels."""


def png_size(data):
    """The (width, height) of a PNG file's bytes."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG file")
    return struct.unpack(">II", data[16:24])


def _sessions_of(sids):
    """The pids of every live process in one of these sessions (zombies, which are only
    waiting for their parent, left out)."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[3]) in sids:  # state, ..., session id
            found.append(int(entry))
    return found


class _Process:
    """A child in a session of its own, its output in a log file."""

    def __init__(self, name, popen):
        self.name = name
        self.popen = popen


class WaylandSession:
    """One headless sway session, from start() to stop().

    `artifacts` is the folder for screenshots and, after a failure, the logs; `tools` maps
    "pointer" to the kivo-e2e-wl-pointer executable. `log` prints a line of the driver's.
    Another compositor's session (kwin_session.py) changes what the class attributes say and
    the methods that differ."""

    desktop = "sway"  # XDG_CURRENT_DESKTOP
    # Whether every process of the session runs as SESSION_UID, not only the compositor.
    all_as_session_user = False
    # The portal backends: their files in /usr/share/xdg-desktop-portal/portals, and the
    # ones started here as (name, command, bus name, environment on top).
    portal_files = ("wlr.portal", "gtk.portal")
    portal_backends = (("xdg-desktop-portal-wlr", ["/usr/libexec/xdg-desktop-portal-wlr"],
                        "org.freedesktop.impl.portal.desktop.wlr", {}),)

    def __init__(self, artifacts, tools, log=print, outputs=DEFAULT_OUTPUTS):
        self.artifacts = os.path.abspath(artifacts)
        self.tools = dict(tools)
        self.log = log
        self.output_plan = outputs
        self.root = None
        self.runtime = None
        self.home = None
        self.logs = None
        self.env = None  # the environment of a program inside the session
        self.processes = []
        self.pointer = None
        self.pointer_lock = threading.Lock()
        self.stage = 0
        self.started = False

    # --- the session's lifetime ---

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, kind, value, traceback):
        self.stop(failed=kind is not None)
        return False

    def start(self):
        """Starts the bus, sway and its outputs, PipeWire, the portal and the input helpers;
        returns once each is ready."""
        os.makedirs(self.artifacts, exist_ok=True)
        self.root = tempfile.mkdtemp(prefix="kivo-wl-")
        os.chmod(self.root, 0o755)  # uid 65534 must reach its runtime folder and config
        self.runtime = os.path.join(self.root, "runtime")
        self.home = os.path.join(self.root, "home")
        self.logs = os.path.join(self.root, "logs")
        for folder, mode in ((self.runtime, 0o700), (self.home, 0o755), (self.logs, 0o755)):
            os.mkdir(folder, mode)
            os.chown(folder, SESSION_UID, SESSION_UID)
        self.started = True
        env = {key: value for key, value in os.environ.items()
               if key not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "DBUS_SESSION_BUS_ADDRESS",
                              "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "GDK_BACKEND",
                              "XAUTHORITY", "KIVO_TRACE_TIMING", "KIVO_CLOUD_BASE_URL")}
        env.update({
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CACHE_HOME": os.path.join(self.home, "cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "data"),
            "XDG_CURRENT_DESKTOP": self.desktop,
            "XDG_SESSION_TYPE": "wayland",
            "NO_AT_BRIDGE": "1",
        })
        self.env = env
        self._start_bus()
        self._start_compositor()
        self._start_pipewire()
        self._start_portal()
        self._start_input()
        self.log("wayland session up: %s" % ", ".join(
            "%s %dx%d@%g at %d,%d" % (o.name, o.width, o.height, o.scale, o.x, o.y)
            for o in self.outputs()))

    def stop(self, failed=False):
        """Ends every process the session started, keeps the logs in the artifacts folder
        when `failed`, and removes the session's files."""
        if not self.started:
            return
        self.started = False
        if self.pointer is not None:
            try:
                self.pointer.popen.stdin.close()
            except OSError:
                pass
        sids = {p.popen.pid for p in self.processes}
        for sig in (signal.SIGTERM, signal.SIGKILL):
            alive = _sessions_of(sids)
            for pid in alive:
                try:
                    os.kill(pid, sig)
                except ProcessLookupError:
                    pass
            try:
                poll("the session's processes to end", lambda: not _sessions_of(sids), 5, 0.05)
            except Failure:
                continue
            break
        for p in self.processes:
            try:
                p.popen.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        # The document portal mounts a FUSE file system in the runtime folder; its helper
        # unmounts it when the portal goes, but not when both went at once.
        doc = os.path.join(self.runtime, "doc")
        with open("/proc/mounts") as f:
            mounted = any(line.split()[1] == doc for line in f)
        if mounted:
            subprocess.run(["umount", "-l", doc], capture_output=True, timeout=20)
        if failed:
            kept = os.path.join(self.artifacts, "logs")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(self.logs, kept)
            self.log("session logs kept in", kept)
        shutil.rmtree(self.root, ignore_errors=True)

    # --- starting the parts ---

    def _popen(self, name, command, env=None, as_session_user=False, **options):
        if as_session_user or self.all_as_session_user:
            command = ["setpriv", "--reuid=%d" % SESSION_UID, "--regid=%d" % SESSION_UID,
                       "--clear-groups", "--"] + list(command)
        log = open(os.path.join(self.logs, name + ".log"), "ab")
        options.setdefault("stdout", log)
        options.setdefault("stderr", log)
        try:
            popen = subprocess.Popen(list(command), env=env or self.env, start_new_session=True,
                                     stdin=options.pop("stdin", subprocess.DEVNULL), **options)
        finally:
            log.close()
        process = _Process(name, popen)
        self.processes.append(process)
        return process

    def _alive(self, process):
        if process.popen.poll() is not None:
            raise Failure("%s ended (code %s); see its log" % (process.name,
                                                              process.popen.returncode))

    def run(self, *command, timeout=30, input_bytes=None):
        """Runs a command inside the session to its end; its CompletedProcess."""
        return subprocess.run(list(command), env=self.env, input=input_bytes, capture_output=True,
                              timeout=timeout)

    def bus_names(self):
        reply = self.run("dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
        return {line.split('"')[1] for line in reply.stdout.decode().splitlines()
                if line.strip().startswith('string "')}

    def _start_bus(self):
        config = os.path.join(self.root, "bus.conf")
        with open(config, "w") as f:
            f.write("""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <!-- root (the test, the program, the portal) and uid %d (sway and what it runs) -->
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
""" % (os.path.join(self.runtime, "bus"), SESSION_UID))
        read_fd, write_fd = os.pipe()
        bus = self._popen("dbus-daemon", ["dbus-daemon", "--config-file=" + config, "--nofork",
                                          "--print-address=%d" % write_fd], pass_fds=[write_fd])
        os.close(write_fd)
        address = first_line(read_fd)
        check(address.strip(), "the session bus did not start")
        self._alive(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.decode().strip()

    def _start_compositor(self):
        ready = os.path.join(self.runtime, "sway-ready")
        config = os.path.join(self.root, "sway.conf")
        with open(config, "w") as f:
            f.write("xwayland disable\n")
            for name, width, height, scale, x, y in self.output_plan:
                f.write("output %s resolution %dx%d position %d %d scale %g\n"
                        % (name, width, height, x, y, scale))
            # Run once sway is up: the socket names, for the test and its programs.
            f.write("exec sh -c 'echo \"$WAYLAND_DISPLAY $SWAYSOCK\" > %s.part && mv %s.part %s'\n"
                    % (ready, ready, ready))
        sway_env = dict(self.env, WLR_BACKENDS="headless", WLR_LIBINPUT_NO_DEVICES="1",
                        WLR_RENDERER="pixman")
        sway = self._popen("sway", ["sway", "-c", config], env=sway_env, as_session_user=True)

        def up():
            self._alive(sway)
            return os.path.exists(ready)
        poll("sway to start", up, 30)
        with open(ready) as f:
            display, socket = f.read().split()
        self.env["WAYLAND_DISPLAY"] = display
        self.env["SWAYSOCK"] = socket
        # Headless sway starts with one output; the others are made here and take their
        # lines of the config.
        for _ in self.output_plan[1:]:
            self.swaymsg("create_output")
        wanted = {(name, x, y, width // scale, height // scale, scale)
                  for name, width, height, scale, x, y in self.output_plan}
        seen = []

        def laid_out():
            self._alive(sway)
            seen[:] = sorted((o.name, o.x, o.y, o.width, o.height, o.scale)
                             for o in self.outputs())
            return set(seen) == wanted
        poll(lambda _: "the outputs (name, x, y, width, height, scale) %s, not %s"
             % (sorted(wanted), seen), laid_out, 20)

    def _start_pipewire(self):
        # xdg-desktop-portal-wlr ends at once without PipeWire.
        pipewire = self._popen("pipewire", ["pipewire"])
        socket = os.path.join(self.runtime, "pipewire-0")
        poll("PipeWire's socket", lambda: self._alive(pipewire) or os.path.exists(socket), 20)
        self._popen("wireplumber", ["wireplumber"])

    def _start_portal(self):
        portals = os.path.join(self.root, "portals")
        os.mkdir(portals)
        # On sway: wlr for Screenshot; gtk only because 1.16 exports Screenshot only beside
        # an Access backend. None of the others installed on the machine.
        for name in self.portal_files:
            shutil.copy(os.path.join("/usr/share/xdg-desktop-portal/portals", name), portals)
        self.env["XDG_DESKTOP_PORTAL_DIR"] = portals
        updated = self.run("dbus-update-activation-environment", "WAYLAND_DISPLAY", "SWAYSOCK",
                           "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR",
                           "XDG_DESKTOP_PORTAL_DIR")
        check(updated.returncode == 0, "dbus-update-activation-environment failed: %s"
              % updated.stderr.decode(errors="replace").strip())
        for name, command, bus_name, extra in self.portal_backends:
            backend = self._popen(name, command, env=dict(self.env, **extra))
            poll("%s to own its name" % name,
                 lambda: self._alive(backend) or bus_name in self.bus_names(), 30, 0.05)
        # Only once the portal owns its name may anything call it: a call made earlier has
        # the bus start a second one, with every backend installed.
        portal = self._popen("xdg-desktop-portal", ["/usr/libexec/xdg-desktop-portal", "-r"])

        def screenshot_exported():
            self._alive(portal)
            if "org.freedesktop.portal.Desktop" not in self.bus_names():
                return False
            reply = self.run("dbus-send", "--session", "--print-reply",
                             "--dest=org.freedesktop.portal.Desktop",
                             "/org/freedesktop/portal/desktop",
                             "org.freedesktop.DBus.Properties.Get",
                             "string:org.freedesktop.portal.Screenshot", "string:version")
            return reply.returncode == 0
        poll("xdg-desktop-portal to offer Screenshot", screenshot_exported, 30, 0.05)

    def _start_input(self):
        # One virtual pointer for the whole session. A device that comes and goes with each
        # step loses its first events: a client binds a new device only after the
        # compositor has told it one exists, and what came before is gone.
        self.pointer = self._popen("pointer", [self.tools["pointer"]], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE)
        self._pointer_answer("the virtual pointer to start")
        # Likewise a keyboard that stays: each wtype brings a keyboard of its own, and a
        # client that first hears of a keyboard then may miss its first key. With this one
        # always there, the seat's keyboard never goes away and a new keymap reaches a
        # client before the key that needs it.
        self._popen("keyboard", ["wtype", "-s", "2000000000"])

    # --- outputs and the compositor ---

    def swaymsg(self, *words, kind=None):
        """A sway IPC message (a command, or a query with kind="get_outputs" and the like);
        its parsed reply. A command that sway refuses is a Failure."""
        command = ["swaymsg", "-r"] + (["-t", kind] if kind else []) + ["--"] + list(words)
        done = self.run(*command)
        check(done.returncode == 0 or kind is None, "swaymsg %s failed: %s"
              % (" ".join(words) or kind, done.stderr.decode(errors="replace").strip()))
        reply = json.loads(done.stdout.decode() or "null")
        if kind is None:
            failed = [r.get("error", "") for r in reply or [] if not r.get("success")]
            check(not failed and done.returncode == 0,
                  "sway refused %r: %s" % (" ".join(words), "; ".join(failed)))
        return reply

    def outputs(self):
        """The active outputs, left to right, as sway reports them."""
        found = []
        for o in self.swaymsg(kind="get_outputs"):
            if not o.get("active"):
                continue
            rect, mode = o["rect"], o["current_mode"]
            found.append(Output(o["name"], rect["x"], rect["y"], rect["width"], rect["height"],
                                o["scale"], mode["width"], mode["height"]))
        return sorted(found, key=lambda o: (o.x, o.y))

    def layout(self):
        """The logical rectangle (x, y, width, height) that holds every output."""
        outputs = self.outputs()
        x0 = min(o.x for o in outputs)
        y0 = min(o.y for o in outputs)
        x1 = max(o.x + o.width for o in outputs)
        y1 = max(o.y + o.height for o in outputs)
        return x0, y0, x1 - x0, y1 - y0

    def windows(self):
        """The windows sway shows, as (app_id or title, rect, output name, focused, fullscreen)
        tuples, rect in logical layout coordinates."""
        found = []

        def walk(node, output):
            if node.get("type") == "output":
                output = node.get("name")
            if node.get("type") in ("con", "floating_con") and node.get("pid"):
                r = node["rect"]
                found.append((node.get("app_id") or node.get("name"),
                              (r["x"], r["y"], r["width"], r["height"]), output,
                              node.get("focused"), node.get("fullscreen_mode", 0) != 0))
            for child in node.get("nodes", []) + node.get("floating_nodes", []):
                walk(child, output)
        walk(self.swaymsg(kind="get_tree"), None)
        return found

    # --- input ---

    def _pointer_answer(self, what):
        line = []
        reader = threading.Thread(
            target=lambda: line.append(self.pointer.popen.stdout.readline().decode().strip()),
            daemon=True)
        reader.start()
        reader.join(30)
        check(line and line[0] in ("ok", "ready"), "no answer from the virtual pointer for %s%s"
              % (what, " (%s)" % line[0] if line and line[0] else ""))

    def _pointer(self, request, what):
        with self.pointer_lock:
            self._alive(self.pointer)
            self.pointer.popen.stdin.write((request + "\n").encode())
            self.pointer.popen.stdin.flush()
            self._pointer_answer(what)

    def pointer_move(self, x, y):
        """Puts the pointer at the logical layout point (x, y); returns once sway took it."""
        x0, y0, width, height = self.layout()
        check(x0 <= x <= x0 + width and y0 <= y <= y0 + height,
              "(%s, %s) is outside the layout %s" % (x, y, (x0, y0, width, height)))
        self._pointer("move %d %d %d %d" % (x - x0, y - y0, width, height),
                      "a move to (%s, %s)" % (x, y))

    def pointer_press(self, button="left"):
        self._pointer("press %d" % BUTTONS[button], "a %s press" % button)

    def pointer_release(self, button="left"):
        self._pointer("release %d" % BUTTONS[button], "a %s release" % button)

    def click(self, x, y, button="left"):
        self.pointer_move(x, y)
        self.pointer_press(button)
        self.pointer_release(button)

    def key(self, combo):
        """Presses and releases a key with modifiers: "ctrl+shift+1", "Escape", "Return".

        A Shift press goes first, on its own: harmless, and should the client miss the first
        key of the new keyboard, it is that one."""
        *mods, name = combo.split("+")
        command = ["wtype", "-k", "Shift_L"]
        for mod in mods:
            check(mod.lower() in MODIFIERS, "unknown modifier %r in %r" % (mod, combo))
            command += ["-M", MODIFIERS[mod.lower()]]
        command += ["-k", name]
        for mod in reversed(mods):
            command += ["-m", MODIFIERS[mod.lower()]]
        done = self.run(*command)
        check(done.returncode == 0, "wtype %s failed: %s"
              % (combo, done.stderr.decode(errors="replace").strip()))

    def type_text(self, text):
        done = self.run("wtype", "-k", "Shift_L", "-d", "10", "--", text)
        check(done.returncode == 0, "wtype could not type %r: %s"
              % (text, done.stderr.decode(errors="replace").strip()))

    # --- clipboard and screen ---

    def clipboard_types(self):
        """The MIME types the clipboard offers now (none when it is empty)."""
        done = self.run("wl-paste", "--list-types")
        return done.stdout.decode().split() if done.returncode == 0 else []

    def clipboard_png(self):
        """The clipboard's image/png bytes, or None when it offers none."""
        if "image/png" not in self.clipboard_types():
            return None
        done = self.run("wl-paste", "--no-newline", "--type", "image/png")
        return done.stdout if done.returncode == 0 and done.stdout else None

    def screenshot(self, output=None, region=None):
        """A PNG of the screen through grim: the whole layout at the largest scale, one
        output (by name) at its own, or a logical `region` (x, y, width, height)."""
        command = ["grim"]
        if output:
            command += ["-o", output]
        if region:
            command += ["-g", "%d,%d %dx%d" % tuple(region)]
        done = self.run(*(command + ["-"]), timeout=60)
        check(done.returncode == 0 and done.stdout, "grim failed: %s"
              % done.stderr.decode(errors="replace").strip())
        return done.stdout

    def save_screenshot(self, name):
        """Saves the whole screen as the next stage's picture in the artifacts folder."""
        self.stage += 1
        path = os.path.join(self.artifacts, "%02d-%s.png" % (self.stage, name))
        with open(path, "wb") as f:
            f.write(self.screenshot())
        return path

    # --- programs ---

    def program_env(self, **extra):
        """The environment of a program in the session, with `extra` on top."""
        return dict(self.env, **extra)

    def spawn(self, command, log_name=None, env=None, **options):
        """Starts a program inside the session, in a session of its own that stop() ends;
        its output goes to logs/<log_name>.log unless `options` say otherwise. The Popen."""
        name = log_name or os.path.basename(command[0])
        return self._popen(name, command, env=env or self.env, **options).popen

    def reachable(self, path):
        """A copy of an executable that uid 65534 can run, in the session's folder: the
        build tree may be in root's home. For what sway runs (a key binding's command) and
        for every program of a KWin session."""
        folder = os.path.join(self.root, "bin")
        os.makedirs(folder, mode=0o755, exist_ok=True)
        copy = os.path.join(folder, os.path.basename(path))
        shutil.copy(path, copy)
        os.chmod(copy, 0o755)
        return copy

    def log_text(self, name):
        """What a process of the session wrote so far (logs/<name>.log)."""
        try:
            with open(os.path.join(self.logs, name + ".log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

class BindingEvents:
    """The bindings sway runs, from its IPC's binding events: what each ran."""

    def __init__(self, s):
        self.commands = []
        self.heard_at = []  # time.monotonic() of each command's event, as it was read
        self.cv = threading.Condition()
        events = s.spawn(["swaymsg", "-r", "-t", "subscribe", "-m", '["binding"]'],
                         log_name="bindings", stdout=subprocess.PIPE)

        def read():
            decoder, text = json.JSONDecoder(), ""
            for raw in events.stdout:
                text = (text + raw.decode(errors="replace")).lstrip()
                while text:
                    try:
                        event, end = decoder.raw_decode(text)
                    except ValueError:
                        break
                    text = text[end:].lstrip()
                    if isinstance(event, dict) and event.get("change") == "run":
                        with self.cv:
                            self.commands.append(event["binding"]["command"])
                            self.heard_at.append(time.monotonic())
                            self.cv.notify_all()
        threading.Thread(target=read, daemon=True).start()
        # The events come once the subscription is in: a key bound to nothing tells when.
        s.swaymsg("bindsym ctrl+alt+F12 nop kivo-e2e")

        def heard():
            check(events.poll() is None, "the subscription to sway's events ended")
            s.key("ctrl+alt+F12")
            with self.cv:
                return self.commands[:]
        poll("sway's binding events", heard, 20, 0.5)
        s.swaymsg("unbindsym ctrl+alt+F12")

    PROBE = "nop kivo-e2e"

    def ran_since(self, count):
        """The commands sway ran after the first `count`, but for the subscription's own
        probe, whose later presses may still be on their way."""
        with self.cv:
            return [c for c in self.commands if c != self.PROBE][count:]


def run_test(artifacts, tools, stages, deadline_secs, log=print, session_class=None):
    """Runs `stages(session)` in a fresh session (a WaylandSession, or of `session_class`)
    within `deadline_secs`; the exit code.

    A failure is logged with a screenshot, and the session's logs are kept."""
    started = time.monotonic()
    arm_deadline(deadline_secs)
    session = (session_class or WaylandSession)(artifacts, tools, log)
    failed = True
    try:
        session.start()
        stages(session)
        failed = False
        log("passed in %.1f s" % (time.monotonic() - started))
        return 0
    except Failure as failure:
        log("FAILED:", failure)
        try:
            picture = session.save_screenshot("failure")
            if picture:
                log("screenshot:", picture)
        except Exception:  # the compositor may be gone already
            pass
        return 1
    finally:
        disarm_deadline()
        session.stop(failed=failed)


def main():
    """By hand: starts a session, prints the environment of a program inside it, and runs
    a command there (or waits for Ctrl+C); then ends the session."""
    import argparse
    parser = argparse.ArgumentParser(description="A headless sway session, as the tests have it.")
    parser.add_argument("--pointer", required=True, help="the kivo-e2e-wl-pointer executable")
    parser.add_argument("--artifacts", default="artifacts/wayland-session",
                        help="where the logs go when the session fails")
    parser.add_argument("command", nargs=argparse.REMAINDER,
                        help="-- COMMAND...: run it in the session, end the session with it")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    def stopped(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, stopped)
    session = WaylandSession(args.artifacts, {"pointer": args.pointer},
                             lambda *parts: print("wayland-session:", *parts, flush=True))
    failed = True
    try:
        session.start()
        for key in ("WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "SWAYSOCK",
                    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "HOME"):
            print("export %s=%s" % (key, session.env[key]), flush=True)
        print("wayland-session: logs in", session.logs, flush=True)
        if command:
            code = session.spawn(command, stdout=None, stderr=None).wait()
        else:
            print("wayland-session: up; Ctrl+C ends it", flush=True)
            signal.pause()
            code = 0
        failed = code != 0
        return code
    except KeyboardInterrupt:
        failed = False
        return 0
    except Failure as failure:
        print("wayland-session: FAILED:", failure, flush=True)
        return 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        session.stop(failed=failed)


if __name__ == "__main__":
    sys.exit(main())

