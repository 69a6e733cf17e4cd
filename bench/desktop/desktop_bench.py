#!/usr/bin/env python3
"""Desktop figures of kivo-rulo under Xvfb, seen from outside (a benchmark, not a test).

For each screen size (default 1920x1080 and 3840x2160), on a painted desktop picture
(the end-to-end tests' pattern):
  * key -> frozen dimmed picture: kivo-bench-overlay-probe sends Ctrl+Shift+1
    through XTest and polls one screen pixel: the first changed value, and
    whether (and when) it is the picture under the overlay page's dim layer;
    each run is closed with Esc. When `flameshot` is installed, `flameshot gui`
    is measured the same way in the same run, the two interleaved in shuffled
    order; medians and the ratio are printed;
  * memory: proportional set size (PSS, /proc/PID/smaps_rollup) of the
    program and every process it started (web and network processes), at
    start with the settings window shown, and idle after one capture flow was
    opened and closed; beside it, a bare window with one web view
    (kivo-bench-bare-web-view), the engine's own floor;
  * start -> settings window visible;
  * where the program's time goes (its KIVO_TRACE_TIMING=1 lines);
  * grab and PNG write apart (kivo-bench-grab), a grab under the curtain, and
    `import -window root` for comparison.

With --rest, only what the program costs while it waits: for each process (program, web
process, network process; flameshot's daemon beside them) CPU ticks, wakeups and voluntary
context switches over 60 s with the settings window shown as after a start (its field
focused), hidden at rest, and after a capture flow has closed (its first 30 s apart); and a bare
web view with one focused field, the caret's own cost. Targets: after a flow <= 3 ticks in all
and no process waking more than once in 10 s; idle PSS <= 210 MB.

Targets: the dimmed picture within 100 ms and <= 0.4x flameshot at 1920x1080,
within 250 ms and <= 0.5x flameshot at 3840x2160; idle PSS <= 200 MB.

Whether a drag made right after the key is taken: hands_bench.py (the fast-hands probe).

Usage: desktop_bench.py --program build/release/src/platform/gtk/kivo-rulo \
         --probe build/release/bench/desktop/kivo-bench-overlay-probe \
         --grab build/release/bench/desktop/kivo-bench-grab \
         --paint build/release/bench/desktop/kivo-bench-paint [--runs 15] [--sizes ...] [--rest]
Set up once with bench/desktop/setup.sh (installs flameshot).
Standard library only.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIMING = re.compile(r"^kivo-timing (\S+)(?: ms=([\d.]+))? at=([\d.]+)(?: (.*))?$")
PROBE = re.compile(r"(\w+)=(-?[\d.]+(?:,-?\d+,-?\d+)?)")


def start_xvfb(env, size, paint):
    """A private X server showing the painted desktop picture. Servers started at the same
    moment by others can race for a display number; a server that lost the race is replaced."""
    for _ in range(5):
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                   size + "x24", "-nolisten", "tcp", "-noreset"],
                                  pass_fds=[write_fd], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = os.read(read_fd, 16).decode().strip()
        os.close(read_fd)
        env["DISPLAY"] = ":" + number
        if number and wait(lambda: server.poll() is not None or subprocess.run(
                [paint], env=env, stderr=subprocess.DEVNULL).returncode == 0, 10) \
                and server.poll() is None:
            return server
        server.terminate()
        server.wait()
    raise RuntimeError("no X server")


class TimingLog:
    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new_lines(self):
        with open(self.path, "r", errors="replace") as f:
            f.seek(self.offset)
            text = f.read()
            self.offset = f.tell()
        events = []
        for line in text.splitlines():
            m = TIMING.match(line)
            if m:
                events.append((m.group(1), float(m.group(2)) if m.group(2) else None,
                               float(m.group(3)), m.group(4) or ""))
        return events


def visible_windows(env, name, by="name"):
    """xdotool's search gives up at the first window that goes while it walks the tree (an X
    error, nothing printed): such a search is made again, not read as "none"."""
    pattern = name if by == "class" else "^%s$" % name
    for _ in range(50):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--" + by, pattern],
                               env=env, capture_output=True)
        if b"X Error" not in found.stderr:
            return found.stdout.decode().split()
    raise RuntimeError("xdotool's search for %r kept meeting windows that went" % name)


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def process_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


def rollup_kib(pid, fields):
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.split(":")[0] in fields:
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def memory(pid, fields=("Pss",)):
    """KiB of the process and of everything it started, by process name: PSS by default;
    with Private_Clean and Private_Dirty the pages no other process shares. PSS splits
    shared library pages among every process that maps them, so it falls when other
    programs on the machine load the same libraries (a web engine), the private part not."""
    found = {process_name(pid): rollup_kib(pid, fields)}
    for child in descendants(pid):
        name = process_name(child)
        found[name] = found.get(name, 0) + rollup_kib(child, fields)
    return found


PRIVATE = ("Private_Clean", "Private_Dirty")
# The pages the processes made themselves (heaps, caches, relocated library data), apart from
# the library and font files they map, which other programs on the machine may share.
ANONYMOUS = ("Pss_Anon", "Pss_Shmem")


def probe(args, env, x, y, command=None, watch_ms=300):
    argv = [args.probe, "key" if command is None else "run", str(x), str(y), str(watch_ms)]
    if command is not None:
        argv += ["--"] + command
    out = subprocess.run(argv, env=env, capture_output=True, text=True, check=True).stdout
    values = dict(PROBE.findall(out))
    return {k: (float(v) if "," not in v else tuple(int(c) for c in v.split(",")))
            for k, v in values.items()}


def median(values):
    return statistics.median(values) if values else float("nan")


class Kivo:
    """The program under test, driven through its shortcut."""

    def __init__(self, args, env, home):
        self.args = args
        self.env = env
        self.log_path = os.path.join(home, "stderr.txt")
        started = time.monotonic()
        self.process = subprocess.Popen([args.program], env=dict(env, KIVO_TRACE_TIMING="1"),
                                        stdout=subprocess.DEVNULL,
                                        stderr=open(self.log_path, "wb"))
        self.timing = TimingLog(self.log_path)
        if not wait(lambda: visible_windows(env, "Kivo Rulo 设置"), 30):
            raise RuntimeError("the program did not start")
        self.settings_shown_ms = (time.monotonic() - started) * 1000.0
        self.events = []

    def capture(self, x, y):
        self.timing.new_lines()
        # Watched long enough for the page's window to come up over the frozen picture.
        result = probe(self.args, self.env, x, y, watch_ms=self.args.watch)
        if not wait(lambda: visible_windows(self.env, "Kivo Rulo Capture"), 10):
            raise RuntimeError("no overlay after the shortcut")
        # The page has the focus once its window shows; Esc ends the flow.
        subprocess.run(["xdotool", "key", "Escape"], env=self.env)
        if not wait(lambda: not visible_windows(self.env, "Kivo Rulo Capture"), 10):
            raise RuntimeError("the overlay did not close")
        self.events.append(self.timing.new_lines())
        return result

    def stop(self):
        if self.process.poll() is None:
            started = descendants(self.process.pid)
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
            # The engine's processes end on their own once the program has gone.
            wait(lambda: not any(os.path.exists("/proc/%d" % pid) for pid in started), 10)


def flameshot_config(folder):
    """Writes flameshot's configuration into the XDG_CONFIG_HOME `folder`; returns it."""
    os.makedirs(os.path.join(folder, "flameshot"), exist_ok=True)
    with open(os.path.join(folder, "flameshot", "flameshot.ini"), "w") as f:
        # No welcome help, no tray balloons: the overlay alone.
        f.write("[General]\nshowHelp=false\nshowStartupLaunchMessage=false\n"
                "showDesktopNotification=false\ndisabledTrayIcon=true\n")
    return folder


class Flameshot:
    """flameshot's daemon, asked for its capture overlay with `flameshot gui`."""

    def __init__(self, env, home, binary="flameshot"):
        self.env = dict(env, QT_QPA_PLATFORM="xcb")
        self.env["XDG_CONFIG_HOME"] = flameshot_config(os.path.join(home, "config"))
        self.daemon = subprocess.Popen([binary], env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        time.sleep(2.0)

    def capture(self, args, x, y):
        result = probe(args, self.env, x, y, ["flameshot", "gui"])
        # Without a window manager its overlay gets no focus by itself; a key sent
        # before it listens is lost, so ask again until the desktop is back.
        restored = [args.probe, "restored", str(x), str(y)] + \
            [str(c) for c in result["before"]] + ["1000"]
        for _ in range(10):
            for window in visible_windows(self.env, "flameshot", by="class"):
                subprocess.run(["xdotool", "windowfocus", "--sync", window], env=self.env)
                subprocess.run(["xdotool", "key", "Escape"], env=self.env)
            if subprocess.run(restored, env=self.env).returncode == 0:
                break
        else:
            raise RuntimeError("flameshot's overlay did not close")
        return result

    def stop(self):
        self.daemon.terminate()
        try:
            self.daemon.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.daemon.kill()


def program_breakdown(events_per_run):
    """Medians of the program's own timing lines, relative to the shortcut's press."""
    marks = {}
    for events in events_per_run:
        pressed = next((at for name, _, at, _ in events if name == "shortcut-pressed"), None)
        if pressed is None:
            continue
        seen = set()
        for name, ms, at, note in events:
            label = note.split()[0] if note else ""
            key = name + (" " + label if label and "=" not in label else "")
            if key in seen:
                continue
            seen.add(key)
            # Spans count by their length, instants by their distance from the press.
            marks.setdefault(key + (" (span)" if ms is not None else ""), []).append(
                ms if ms is not None else at - pressed)
    return {k: median(v) for k, v in marks.items()}


def bare_web_view_memory(args, env):
    """PSS and its anonymous part of a bare window with one web view (the engine's floor), or
    None when its program is not built next to the probe."""
    program = os.path.join(os.path.dirname(os.path.abspath(args.probe)), "kivo-bench-bare-web-view")
    if not os.path.exists(program):
        return None
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        if not wait(lambda: visible_windows(env, "bare web view"), 30):
            return None
        time.sleep(3.0)
        return memory(process.pid), memory(process.pid, ANONYMOUS)
    finally:
        process.terminate()
        process.wait()


def private_environment(home):
    """The program's environment in a home of its own, with a cloud address nothing answers."""
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime,
                "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "NO_AT_BRIDGE": "1",
                "KIVO_CLOUD_BASE_URL": "http://127.0.0.1:9/v1"})
    return env


def end_session(peer, kivo, server, home):
    """Stops whatever of the session is still running and removes its home."""
    if peer:
        peer.stop()
    if kivo:
        kivo.stop()
    server.terminate()
    server.wait()
    shutil.rmtree(home, ignore_errors=True)


def start_session(args, size):
    """A home of its own and an X server of that size showing the painted desktop, the cursor
    in its centre: (home, environment, server, the point the probes watch)."""
    home = tempfile.mkdtemp(prefix="kivo-bench-")
    env = private_environment(home)
    server = start_xvfb(env, size, args.paint)
    width, height = (int(v) for v in size.split("x"))
    subprocess.run(["xdotool", "mousemove", str(width // 2), str(height // 2)], env=env)
    # Off the settings window (centred), the overlay's hint (top centre) and the cursor.
    return home, env, server, (width * 3 // 4 + 37, height * 3 // 4 + 11)


def bench_size(args, size):
    home, env, server, (x, y) = start_session(args, size)
    kivo = None
    peer = None
    result = {"size": size}
    try:
        kivo = Kivo(args, env, home)
        result["settings_shown_ms"] = kivo.settings_shown_ms
        time.sleep(3.0)
        result["pss_start"] = memory(kivo.process.pid)
        first = kivo.capture(x, y)
        time.sleep(3.0)  # idle
        result["pss_after_flow"] = memory(kivo.process.pid)
        result["private_after_flow"] = memory(kivo.process.pid, PRIVATE)
        result["anonymous_after_flow"] = memory(kivo.process.pid, ANONYMOUS)
        result["first_run"] = first
        if shutil.which("flameshot") and not args.no_peer:
            peer = Flameshot(env, home)
        if peer:
            peer.capture(args, x, y)  # its first overlay builds its window
        ours, theirs = [], []
        plan = ["kivo"] * args.runs + (["peer"] * args.runs if peer else [])
        random.shuffle(plan)
        for who in plan:
            if who == "kivo":
                ours.append(kivo.capture(x, y))
            else:
                theirs.append(peer.capture(args, x, y))
            time.sleep(0.2)
        result["ours"] = ours
        result["theirs"] = theirs
        result["breakdown"] = program_breakdown(kivo.events[1:])
        time.sleep(3.0)
        result["pss_after_runs"] = memory(kivo.process.pid)
        # Alone on the machine, as the program was: its processes share no pages with it.
        kivo.stop()
        if peer:
            peer.stop()
            peer = None
        result["bare"] = bare_web_view_memory(args, env)

        # Grab and write apart, against ImageMagick's import of the same screen.
        png = os.path.join(home, "grab.png")
        out = subprocess.run([args.grab, str(args.runs), png], env=env, capture_output=True,
                             text=True, check=True).stdout
        result["grab_ms"] = median([float(m) for m in re.findall(r"grab_ms=([\d.]+)", out)])
        result["png_write_ms"] = median([float(m) for m in re.findall(r"png_ms=([\d.]+)", out)])
        # The same through the curtain: copy, tint and map in the server, then the read-back.
        out = subprocess.run([args.grab, str(args.runs), png, "curtain"], env=env,
                             capture_output=True, text=True, check=True).stdout
        result["curtain_grab_ms"] = median(
            [float(m) for m in re.findall(r"grab_ms=([\d.]+)", out)])
        if shutil.which("import"):
            imports = []
            for _ in range(max(3, args.runs // 3)):
                start = time.monotonic()
                subprocess.run(["import", "-window", "root", os.path.join(home, "import.png")],
                               env=env, check=True)
                imports.append((time.monotonic() - start) * 1000.0)
            result["import_ms"] = median(imports)
    finally:
        end_session(peer, kivo, server, home)
    return result


def mib(kib_by_name):
    return sum(kib_by_name.values()) / 1024.0


def describe_memory(kib_by_name):
    return ", ".join("%s %.1f" % (k, v / 1024.0) for k, v in sorted(kib_by_name.items()))


def report(r, runs):
    size = r["size"]
    limit, share = (100, 0.4) if size == "1920x1080" else (250, 0.5)
    ours = r["ours"]
    changed = median([o["changed"] for o in ours])
    dimmed_ok = [o for o in ours if o["dimmed"] >= 0 and o["dimmed"] - o["changed"] < 1.0]
    relapses = [o for o in ours if o["relapse"] >= 0]
    print("== %s (%d runs each, interleaved; load average %s)" % (
        size, runs, " ".join("%.1f" % v for v in os.getloadavg())))
    print("key -> first changed pixel, kivo-rulo    %7.1f ms   (target %d ms: %s)" % (
        changed, limit, "met" if changed <= limit else "MISSED"))
    print("  first change was the dimmed picture in %d of %d runs; wrong frames after it: %d%s" % (
        len(dimmed_ok), len(ours), len(relapses), "".join(
            " (%.0f ms: %s)" % (o["relapse"], ",".join(map(str, o["wrong"]))) for o in relapses)))
    theirs = r["theirs"]
    if theirs:
        peer = median([o["changed"] for o in theirs])
        ratio = changed / peer if peer > 0 else float("nan")
        print("key -> first changed pixel, flameshot gui %6.1f ms   ratio %.2f (target <= %.1f: %s)"
              % (peer, ratio, share, "met" if ratio <= share else "MISSED"))
    else:
        print("flameshot not installed (bench/desktop/setup.sh): no side-by-side figure")
    print("start -> settings window visible           %7.1f ms" % r["settings_shown_ms"])
    print("where the program's time goes (median ms after its shortcut handler began):")
    for key, value in sorted(r["breakdown"].items(), key=lambda kv: kv[1]):
        print("    %-40s %7.1f" % (key, value))
    after = mib(r["pss_after_flow"])
    print("PSS at start, settings shown   %6.1f MB  (%s)" % (
        mib(r["pss_start"]), describe_memory(r["pss_start"])))
    print("PSS idle after one flow        %6.1f MB  (%s)  (target 200 MB: %s)" % (
        after, describe_memory(r["pss_after_flow"]), "met" if after <= 200 else "MISSED"))
    print("  of it private (unshared)     %6.1f MB  (%s)" % (
        mib(r["private_after_flow"]), describe_memory(r["private_after_flow"])))
    print("  of it anonymous (not files)  %6.1f MB  (%s)" % (
        mib(r["anonymous_after_flow"]), describe_memory(r["anonymous_after_flow"])))
    if r.get("bare"):
        pss, anonymous = r["bare"]
        print("PSS of a bare web view         %6.1f MB  (%s; anonymous %.1f): the engine's floor" % (
            mib(pss), describe_memory(pss), mib(anonymous)))
    print("PSS idle after every run       %6.1f MB  (%s)" % (
        mib(r["pss_after_runs"]), describe_memory(r["pss_after_runs"])))
    line = "grab %.1f ms (under the curtain %.1f ms) + PNG write %.1f ms" % (
        r["grab_ms"], r["curtain_grab_ms"], r["png_write_ms"])
    if "import_ms" in r:
        line += "   import -window root: %.1f ms" % r["import_ms"]
    print(line)


# At rest: what the program and the engine's processes do while nothing happens (--rest).
# Everything is read from /proc, from outside: CPU time from each process's stat (its ended
# threads included) in clock ticks and from its threads' schedstat in ns; the voluntary context
# switches of its threads; and its wakeups, the tenths of a second in which any of its threads
# ran (schedstat's count of times on a CPU), so that one wakeup passed on between threads
# counts once.

SETTINGS_TITLE = "Kivo Rulo 设置"
SAMPLE_S = 0.1


def thread_counters(pid):
    """{tid: (thread name, CPU ns, times on a CPU, voluntary context switches)} of a process's
    live threads."""
    found = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return found
    for tid in tids:
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ns, _, runs = (int(v) for v in f.read().split())
            with open(base + "status") as f:
                switches = next(int(line.split()[1]) for line in f
                                if line.startswith("voluntary_ctxt_switches:"))
        except (OSError, StopIteration, ValueError):
            continue
        found[int(tid)] = (name, ns, runs, switches)
    return found


def process_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except (OSError, IndexError, ValueError):
        return None


def rest_window(processes, seconds):
    """Per (label, pid), over `seconds`: CPU ticks, CPU ms, wakeups and voluntary switches,
    and the busiest thread (name, switches); None for a process that ended. The ticks are the
    difference of two rounded-down sums of the process's user and system time, so each process's
    figure may be one or two off; the ms are its threads' own times, exact but for a thread
    that ended in the window, which loses its last tenth of a second."""
    ticks = {pid: process_ticks(pid) for _, pid in processes}
    first = {pid: thread_counters(pid) for _, pid in processes}
    seen = {pid: dict(threads) for pid, threads in first.items()}  # every thread, as last seen
    wakeups = {pid: 0 for _, pid in processes}
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(min(SAMPLE_S, max(0.0, deadline - time.monotonic())))
        for _, pid in processes:
            now = thread_counters(pid)
            if any(tid not in seen[pid] or runs != seen[pid][tid][2]
                   for tid, (_, _, runs, _) in now.items()):
                wakeups[pid] += 1
            seen[pid].update(now)
    rows = []
    for label, pid in processes:
        after = process_ticks(pid)
        if ticks[pid] is None or after is None:
            rows.append((label, None))
            continue
        ns, switches, busiest = 0, 0, ("-", 0)
        for tid, (name, t_ns, _, t_switches) in seen[pid].items():
            _, b_ns, _, b_switches = first[pid].get(tid, (name, 0, 0, 0))
            ns += t_ns - b_ns
            switches += t_switches - b_switches
            if t_switches - b_switches > busiest[1]:
                busiest = (name, t_switches - b_switches)
        rows.append((label, {"ticks": after - ticks[pid], "ms": ns / 1e6, "switches": switches,
                             "wakeups": wakeups[pid], "busiest": busiest}))
    return rows


def family(pid):
    """A process and the processes it started, by name."""
    return [(process_name(p), p) for p in [pid] + descendants(pid)]


def close_settings(env):
    """Presses the settings window's close button (its header, top right), again while the
    page is not ready for it."""
    for _ in range(10):
        windows = visible_windows(env, SETTINGS_TITLE)
        if not windows:
            return
        out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", windows[0]], env=env,
                             capture_output=True, text=True).stdout
        geometry = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
        if {"X", "Y", "WIDTH"} <= geometry.keys():
            x, y, w = int(geometry["X"]), int(geometry["Y"]), int(geometry["WIDTH"])
            subprocess.run(["xdotool", "mousemove", str(x + w - 25), str(y + 22), "click", "1"],
                           env=env)
        if wait(lambda: not visible_windows(env, SETTINGS_TITLE), 3):
            return
    raise RuntimeError("the settings window did not close")


def caret_floor(args, env):
    """A bare web view whose one text field has the focus: its caret's cost, or None when its
    program is not built next to the probe."""
    program = os.path.join(os.path.dirname(os.path.abspath(args.probe)), "kivo-bench-bare-web-view")
    if not os.path.exists(program):
        return None
    process = subprocess.Popen([program, "caret"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        if not wait(lambda: visible_windows(env, "bare web view"), 30):
            return None
        time.sleep(args.rest_settle)
        return rest_window(family(process.pid), args.rest_seconds)
    finally:
        process.terminate()
        process.wait()


def bench_rest(args, size):
    """The program's processes at rest: with the settings window shown as after a start (its
    phone field focused), hidden after the settings window was closed, and after one capture
    flow (its first --rest-aftermath seconds apart); flameshot's daemon beside it."""
    home, env, server, (x, y) = start_session(args, size)
    kivo = None
    peer = None
    result = {"size": size, "states": []}
    try:
        if shutil.which("flameshot") and not args.no_peer:
            peer = Flameshot(env, home)
        kivo = Kivo(args, env, home)

        def measure(state, seconds, settle):
            time.sleep(settle)
            processes = family(kivo.process.pid)
            if peer:
                processes.append(("flameshot", peer.daemon.pid))
            result["states"].append((state, rest_window(processes, seconds)))

        measure("settings window shown", args.rest_seconds, args.rest_settle)
        close_settings(env)
        measure("hidden at rest", args.rest_seconds, args.rest_settle)
        kivo.capture(x, y)
        measure("a flow's first %gs" % args.rest_aftermath, args.rest_aftermath, 0)
        measure("after a capture flow", args.rest_seconds, 0)
        result["pss_after_flow"] = memory(kivo.process.pid)
        kivo.stop()
        kivo = None
        caret = caret_floor(args, env)
        if caret:
            result["states"].append(("bare view, caret", caret))
    finally:
        end_session(peer, kivo, server, home)
    return result


def report_rest(r, args):
    seconds = args.rest_seconds
    print("== at rest, %s, %g s a state (load average %s; program %s)" % (
        r["size"], seconds, " ".join("%.1f" % v for v in os.getloadavg()), args.program))
    print("%-24s %-16s %6s %8s %8s %8s  %s" % ("state", "process", "ticks", "cpu ms", "wakeups",
                                               "switches", "busiest thread (switches)"))
    totals = {}
    for state, rows in r["states"]:
        ticks, ms = 0, 0.0
        for label, row in rows:
            if row is None:
                print("%-24s %-16s %6s" % (state, label, "ended"))
                continue
            if label != "flameshot":
                ticks, ms = ticks + row["ticks"], ms + row["ms"]
            print("%-24s %-16s %6d %8.1f %8d %8d  %s (%d)" % (
                state, label, row["ticks"], row["ms"], row["wakeups"], row["switches"],
                row["busiest"][0], row["busiest"][1]))
        totals[state] = (ticks, ms)
        print("%-24s %-16s %6d %8.1f" % (state, "all but flameshot", ticks, ms))
    after = dict(r["states"])["after a capture flow"]
    # 3 ticks (30 ms) a minute, and a wakeup every 10 s at the most.
    limit_ms, limit_wakeups = 30.0 * seconds / 60.0, seconds / 10.0
    ticks, ms = totals["after a capture flow"]
    wakers = ["%s %d" % (label, row["wakeups"]) for label, row in after
              if row and label != "flameshot" and row["wakeups"] > limit_wakeups]
    print("after a flow: %d ticks, %.1f ms in all (target <= %g ms: %s); "
          "wakeups over %g in a process: %s" % (
              ticks, ms, limit_ms, "met" if ms <= limit_ms else "MISSED", limit_wakeups,
              ", ".join(wakers) or "none (target met)"))
    if "bare view, caret" in totals:
        shown, caret = totals["settings window shown"][1], totals["bare view, caret"][1]
        print("settings window shown: %.0f ms, a bare web view's caret alone %.0f ms (%.2fx)" % (
            shown, caret, shown / caret if caret else float("nan")))
    pss = mib(r["pss_after_flow"])
    print("PSS idle after one flow %6.1f MB  (%s)  (target 210 MB: %s)" % (
        pss, describe_memory(r["pss_after_flow"]), "met" if pss <= 210 else "MISSED"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--grab", required=True)
    parser.add_argument("--paint", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--no-peer", action="store_true", help="skip flameshot")
    parser.add_argument("--watch", type=int, default=2000,
                        help="ms to watch for a wrong frame after the dimmed picture")
    parser.add_argument("--rest", action="store_true",
                        help="only the at-rest figures: CPU and wakeups of each process while "
                             "the settings window is shown, hidden at rest, and after a flow "
                             "(first size of --sizes)")
    parser.add_argument("--rest-seconds", type=float, default=60.0)
    parser.add_argument("--rest-settle", type=float, default=10.0,
                        help="s to wait after a start or a closed window before measuring")
    parser.add_argument("--rest-aftermath", type=float, default=30.0,
                        help="s after a flow measured apart: the engine's one-time clean-up "
                             "(a collection, idle threads ending) before the program is at rest")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        return subprocess.call(["dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__), "--inner"] + sys.argv[1:])
    if args.rest:
        report_rest(bench_rest(args, args.sizes.split(",")[0]), args)
        return 0
    for size in args.sizes.split(","):
        report(bench_size(args, size), args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
