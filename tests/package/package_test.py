#!/usr/bin/env python3
"""The Debian package, made from a build with cpack and tried without installing it.

  1. cpack makes the package from the build; its control fields name the
     program's version and the libraries' packages dpkg-shlibdeps found, and
     it carries no maintainer scripts;
  2. it holds the program, its desktop entry, its metainfo and its icons, and
     nothing else; the desktop entry and the metainfo pass their validators;
  3. unpacked into a staging root, the program is started through its desktop
     entry (gtk-launch, as the application menu starts it) in a private X
     server and D-Bus session, with the source and build trees hidden from it:
     the settings window shows its page, and every window of the program
     carries the class the entry names.

Nothing is installed on this machine.

Usage: package_test.py --program PATH --grab PATH --artifacts DIR --build DIR
                       --source DIR --version VERSION
Standard library only.
"""

import ctypes
import glob
import os
import re
import signal
import stat
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import desktop_session  # noqa: E402  (found through the path above)
from desktop_session import Failure, check, poll  # noqa: E402

SETTINGS_TITLE = "Kivo Rulo 设置"
PACKAGE = "kivo-rulo"
APP_ID = "com.kivo.rulo"
ICON_SIZES = (32, 128, 256)
# What the package installs, below /usr, and nothing else.
FILES = {
    "bin/kivo-rulo": 0o755,
    "share/applications/%s.desktop" % APP_ID: 0o644,
    "share/metainfo/%s.metainfo.xml" % APP_ID: 0o644,
    **{"share/icons/hicolor/%dx%d/apps/%s.png" % (n, n, APP_ID): 0o644 for n in ICON_SIZES},
}
# Libraries the program links against, whose packages must be among the computed Depends; the
# first three with the lowest version the program needs.
EXPECTED_DEPENDS = ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libsecret-1-0", "libx11-6",
                    "libgtk-layer-shell0")
TEST_DEADLINE_SECS = 240  # below the CTest time-out, so the clean-up still runs
PR_SET_CHILD_SUBREAPER = 36


def log(*parts):
    print("package:", *parts, flush=True)


def output(*command, timeout=120):
    done = subprocess.run(list(command), capture_output=True, timeout=timeout)
    check(done.returncode == 0, "%s failed (%d): %s" % (
        " ".join(command), done.returncode, (done.stderr or done.stdout).decode(errors="replace")))
    return done.stdout.decode(errors="replace")


def desktop_entry(path):
    """The keys of a desktop file's [Desktop Entry] group."""
    keys, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                keys[key.strip()] = value.strip()
    return keys


def build_id(path):
    found = re.search(r"Build ID: ([0-9a-f]+)", output("readelf", "-n", path))
    check(found, "%s has no build id" % path)
    return found.group(1)


class Session(desktop_session.DesktopSession):
    def __init__(self, args):
        super().__init__(args, log, (".png", ".stderr.txt"), b"kivo-package")
        self.env["KIVO_CLOUD_BASE_URL"] = "http://127.0.0.1:9/v1"  # no cloud is needed here
        self.stage_root = os.path.join(self.home, "stage")
        self.usr = os.path.join(self.stage_root, "usr")
        self.hidden = self.trees_to_hide()
        self.pid = None  # the program's, once its window is seen

    def trees_to_hide(self):
        trees = sorted({os.path.realpath(p) for p in (self.args.source, self.args.build)})
        # A tree inside another is hidden with it.
        trees = [t for t in trees if not any(t.startswith(o + os.sep) for o in trees if o != t)]
        for tree in trees:
            check(not os.path.realpath(self.home).startswith(tree + os.sep),
                  "the test's home %s lies inside %s, which the program must not see"
                  % (self.home, tree))
        return trees

    def start_program(self):
        """Starts the staged program through its desktop entry, as the application menu
        would, in a mount namespace where the source and build trees are empty folders."""
        self.env["PATH"] = os.path.join(self.usr, "bin") + os.pathsep + self.env["PATH"]
        self.env["XDG_DATA_DIRS"] = os.pathsep.join(
            [os.path.join(self.usr, "share"),
             self.env.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"])
        # The entry names the program where the package puts it, /usr/bin: there the staged
        # one is laid over the system's folder, as if the package were installed.
        hide = ('for tree; do mount -t tmpfs -o mode=0755 kivo-hidden "$tree" || exit 97; done; '
                'mount -t overlay kivo-staged -o lowerdir=%s:/usr/bin /usr/bin || exit 96; '
                'exec gtk-launch %s' % (os.path.join(self.usr, "bin"), APP_ID))
        self.program_runs += 1
        with open(self.program_output(self.program_runs), "wb") as stderr:
            self.program = subprocess.Popen(
                ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", hide, "sh",
                 *self.hidden], env=self.env, stdout=stderr, stderr=subprocess.STDOUT,
                start_new_session=True)
        code = self.program.wait(timeout=60)
        check(code == 0, "gtk-launch %s under a hidden source tree ended with %d (see %s)"
              % (APP_ID, code, self.program_output(self.program_runs)))

    def ended(self):
        """The program's exit code once it has ended, else None. It is this run's child
        since gtk-launch, which started it, has ended (see inner)."""
        done, status = os.waitpid(self.pid, os.WNOHANG)
        return os.waitstatus_to_exitcode(status) if done else None

    def alive(self):
        # gtk-launch has ended; the program it started is the one to watch.
        if self.pid is not None:
            code = self.ended()
            if code is not None:
                self.pid = None
                raise Failure("the program ended (code %d)" % code)

    def stop_program(self):
        os.kill(self.pid, signal.SIGTERM)
        deadline = time.monotonic() + 20
        while (code := self.ended()) is None:
            check(time.monotonic() < deadline, "the program did not end within 20 s of SIGTERM")
            time.sleep(0.1)
        check(code == 0, "the program ended with %d after SIGTERM" % code)
        self.pid = None


def stage_package(s):
    """Makes the package from the build; checks its control fields and control files."""
    out = os.path.join(s.home, "package")
    output("cpack", "-G", "DEB", "--config", os.path.join(s.args.build, "CPackConfig.cmake"),
           "-B", out, timeout=180)
    arch = output("dpkg", "--print-architecture").strip()
    debs = glob.glob(os.path.join(out, "*.deb"))
    want = "%s_%s_%s.deb" % (PACKAGE, s.args.version, arch)
    check([os.path.basename(d) for d in debs] == [want], "cpack made %s, not %s" % (debs, want))
    deb = debs[0]

    fields = {}
    for name in ("Package", "Version", "Architecture", "Maintainer", "Description", "Depends"):
        fields[name] = output("dpkg-deb", "-f", deb, name).strip()
    check(fields["Package"] == PACKAGE and fields["Architecture"] == arch,
          "package %s for %s" % (fields["Package"], fields["Architecture"]))
    check(fields["Version"] == s.args.version,
          "the package's version %r is not the program's %r" % (fields["Version"],
                                                                 s.args.version))
    check(fields["Maintainer"] and fields["Description"], "no maintainer or description")

    # Computed from the program's libraries: runtime packages, each with the lowest version
    # the program's symbols need, each known to this machine's package database.
    depends = [d.strip() for d in fields["Depends"].split(",") if d.strip()]
    names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
    missing = [n for n in EXPECTED_DEPENDS if n not in names]
    check(not missing, "Depends %r lacks %s" % (fields["Depends"], missing))
    # Written by hand they would carry no versions; dpkg-shlibdeps takes them from the
    # libraries' symbols.
    check(all("(>=" in d for d in depends if d.split()[0] in EXPECTED_DEPENDS[:3]),
          "Depends carries no versions, so it was not computed: %r" % fields["Depends"])
    check(not [n for n in names if n.endswith("-dev")], "Depends names development packages")
    for name in sorted(names):
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True)
        check(b"install ok installed" in status.stdout,
              "Depends names %s, which is not installed here, where the program was built"
              % name)

    control = os.path.join(s.home, "control")
    output("dpkg-deb", "-e", deb, control)
    scripts = set(os.listdir(control)) - {"control", "md5sums"}
    check(not scripts, "the package carries maintainer scripts or triggers: %s" % sorted(scripts))
    log("package %s: version %s, %d dependencies, no maintainer scripts"
        % (want, fields["Version"], len(depends)))
    return deb, fields


def stage_contents(s, deb, fields):
    """The files the package installs, their modes, and what the desktop reads from them."""
    listed = {}
    for line in output("dpkg-deb", "-c", deb).splitlines():
        mode, owner, _, _, _, path = line.split(None, 5)
        if not mode.startswith("d"):
            listed[path] = (mode, owner)
    want = {"./usr/" + path: mode for path, mode in FILES.items()}
    check(set(listed) == set(want), "the package holds %s, wanted %s"
          % (sorted(listed), sorted(want)))
    for path, mode in want.items():
        check(listed[path] == (stat.filemode(stat.S_IFREG | mode), "root/root"),
              "%s is %s" % (path, listed[path]))

    output("dpkg-deb", "-x", deb, s.stage_root)
    program = os.path.join(s.usr, "bin", PACKAGE)
    check(build_id(program) == build_id(s.args.program),
          "the packaged program is not the one the build made")
    with open(program, "rb") as f:
        image = f.read()
    for tree in {os.path.realpath(s.args.source), os.path.realpath(s.args.build)}:
        check(tree.encode() not in image, "the packaged program names %s" % tree)

    for size in ICON_SIZES:
        path = os.path.join(s.usr, "share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, APP_ID))
        with open(path, "rb") as f:
            head = f.read(24)
        check(head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) ==
              (size, size), "%s is not a %d px PNG" % (path, size))

    entry_path = os.path.join(s.usr, "share/applications/%s.desktop" % APP_ID)
    # Its one hint is wanted: the entry is listed under both Utility and Graphics.
    validated = subprocess.run(["desktop-file-validate", entry_path], capture_output=True)
    said = validated.stdout.decode(errors="replace")
    check(validated.returncode == 0 and not re.search(r"(error|warning):", said),
          "desktop-file-validate: %s" % said)
    entry = desktop_entry(entry_path)
    check(entry.get("Comment") == fields["Description"].splitlines()[0],
          "the entry's Comment is not the package description: %r" % entry.get("Comment"))
    # By its full path: KWin finds a program's entry by the Exec naming its executable.
    check(entry.get("Icon") == APP_ID and entry.get("Exec") == "/usr/bin/" + PACKAGE,
          "the entry starts %r with icon %r" % (entry.get("Exec"), entry.get("Icon")))
    check(entry.get("StartupWMClass"), "the entry names no window class")

    metainfo = os.path.join(s.usr, "share/metainfo/%s.metainfo.xml" % APP_ID)
    validated = subprocess.run(["appstreamcli", "validate", "--no-net", "--explain", metainfo],
                               capture_output=True)
    check(validated.returncode == 0, "appstreamcli validate: %s"
          % validated.stdout.decode(errors="replace"))
    log("contents as expected; desktop entry and metainfo valid")
    return entry


def stage_launch(s, entry):
    """The settings window of the staged program, started from its entry."""
    s.start_program()
    window, geometry = s.wait_window(SETTINGS_TITLE, timeout=60)
    s.pid = int(s.xdotool("getwindowpid", window).strip() or 0)
    check(s.pid > 0, "the settings window names no process")
    exe = os.readlink("/proc/%d/exe" % s.pid)
    with open("/proc/%d/exe" % s.pid, "rb") as running, \
            open(os.path.join(s.usr, "bin", PACKAGE), "rb") as staged:
        same = running.read() == staged.read()
    check(exe == "/usr/bin/" + PACKAGE and same, "the window is %s's, not the staged one"
          % exe)
    for tree in s.hidden:
        check(not os.listdir("/proc/%d/root%s" % (s.pid, tree)),
              "the program can see %s" % tree)

    picture = s.settled(geometry, "the settings page to be drawn",
                        ready=lambda p: p.colours() > 8, timeout=60)
    s.screenshot("settings", geometry)
    check(picture.colours() > 8, "the settings window is blank")

    # The class of every window the desktop lists: not the hidden client leader, nor the tray
    # icon, which is embedded in the tray.
    wanted = entry["StartupWMClass"]
    classes = {}
    for w in s.xdotool("search", "--pid", str(s.pid)).split():
        said = s.run("xprop", "-id", w, "WM_CLASS", "WM_CLIENT_LEADER", "_XEMBED_INFO")
        said = said.stdout.decode(errors="replace")
        found = re.search(r'WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)"', said)
        leader = re.search(r"WM_CLIENT_LEADER\(WINDOW\): window id # (0x[0-9a-f]+)", said)
        if (found and "_XEMBED_INFO(" not in said
                and not (leader and int(leader.group(1), 16) == int(w))):
            classes[w] = found.groups()
    check(window in classes, "the settings window has no WM_CLASS")
    wrong = {w: c for w, c in classes.items() if c != (wanted, wanted)}
    check(not wrong, "windows whose WM_CLASS is not %r, %r: %s" % (wanted, wanted, wrong))
    log("settings window shown; %d windows of class %s" % (len(classes), wanted))
    s.stop_program()


def stages(s):
    deb, fields = stage_package(s)
    entry = stage_contents(s, deb, fields)
    stage_launch(s, entry)


def inner(args):
    # The program outlives gtk-launch, which started it; as this run's child it can be waited
    # for, and is ended with the rest.
    check(ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0,
          "prctl(PR_SET_CHILD_SUBREAPER) failed")
    return desktop_session.run_inner(Session(args), stages, TEST_DEADLINE_SECS)


if __name__ == "__main__":
    sys.exit(desktop_session.main(__file__, "kivo-package-", inner, stop_inner_alone=True,
                                  tools=("build", "source", "version")))
