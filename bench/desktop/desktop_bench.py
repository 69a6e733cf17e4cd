#!/usr/bin/env python3
"""Desktop timings of kivo-rulo under Xvfb (a benchmark, not a test).

For each screen size (default 1920x1080 and 3840x2160):
  * shortcut -> overlay: press Ctrl+Shift+1 with xdotool and read the
    program's timing lines (KIVO_TRACE_TIMING=1): when the overlay window was
    mapped and first painted, and how long the grab took inside the shortcut
    handler; median over the runs (each run cancelled with Esc);
  * grab and PNG write apart (kivo-bench-grab), side by side with
    `import -window root` writing the same screen to a PNG;
  * resident memory of the idle program and of its web engine processes.

Targets: overlay visible within 150 ms of the shortcut at 1920x1080; grab and
file together at most half of import's time.

Usage: desktop_bench.py --program build/.../kivo-rulo --grab build/.../kivo-bench-grab
       [--runs 15] [--sizes 1920x1080,3840x2160]
Standard library only.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TIMING = re.compile(r"^kivo-timing (\S+)(?: ms=([\d.]+))? at=([\d.]+)(?: (.*))?$")


def start_xvfb(env, size):
    read_fd, write_fd = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", size + "x24",
                               "-nolisten", "tcp", "-noreset"], pass_fds=[write_fd],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = os.read(read_fd, 16).decode().strip()
    os.close(read_fd)
    env["DISPLAY"] = ":" + number
    return server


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


def visible_windows(env, title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         env=env, capture_output=True).stdout.decode()
    return out.split()


def wait(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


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


def bench_size(args, size):
    home = tempfile.mkdtemp(prefix="kivo-bench-")
    env = dict(os.environ)
    env.pop("WAYLAND_DISPLAY", None)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700)
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime,
                "XDG_CACHE_HOME": os.path.join(home, "cache"),
                "XDG_DATA_HOME": os.path.join(home, "data"), "NO_AT_BRIDGE": "1",
                "KIVO_CLOUD_BASE_URL": "http://127.0.0.1:9/v1"})
    server = start_xvfb(env, size)
    width, height = (int(v) for v in size.split("x"))
    program = None
    result = {"size": size}
    try:
        log_path = os.path.join(home, "stderr.txt")
        program = subprocess.Popen([args.program], env=dict(env, KIVO_TRACE_TIMING="1"),
                                   stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
        timing = TimingLog(log_path)
        if not wait(lambda: visible_windows(env, "Kivo Rulo 设置"), 30):
            raise RuntimeError("the program did not start")
        time.sleep(1.0)
        timing.new_lines()
        subprocess.run(["xdotool", "mousemove", str(width // 2), str(height // 2)], env=env)

        mapped, drawn, grab, handler, key_seen = [], [], [], [], []
        for _ in range(args.runs):
            pressed = time.monotonic() * 1000.0
            subprocess.run(["xdotool", "key", "ctrl+shift+1"], env=env)
            events = []

            def overlay_drawn():
                events.extend(timing.new_lines())
                return any(e[0] == "window-drawn" and e[3].startswith("overlay") for e in events)

            if not wait(overlay_drawn, 10):
                raise RuntimeError("no overlay after the shortcut")
            key_at = next((at for name, _, at, _ in events if name == "shortcut-pressed"), pressed)
            key_seen.append(key_at - pressed)
            for name, ms, at, note in events:
                if name == "window-mapped" and note == "overlay":
                    mapped.append(at - pressed)
                elif name == "window-drawn" and note.startswith("overlay n=1"):
                    drawn.append(at - pressed)
                elif name == "capture":
                    grab.append(ms)
                elif name == "shortcut-handler":
                    handler.append(ms)
            subprocess.run(["xdotool", "key", "Escape"], env=env)
            if not wait(lambda: not visible_windows(env, "Kivo Rulo Capture"), 10):
                raise RuntimeError("the overlay did not close")
            time.sleep(0.2)
            timing.new_lines()

        result["key_delivery_ms"] = statistics.median(key_seen)
        result["overlay_mapped_ms"] = statistics.median(mapped)
        result["overlay_drawn_ms"] = statistics.median(drawn)
        result["grab_in_program_ms"] = statistics.median(grab)
        result["shortcut_handler_ms"] = statistics.median(handler)

        time.sleep(2.0)  # idle
        memory = {"kivo-rulo": rss_kib(program.pid)}
        for child in descendants(program.pid):
            name = process_name(child)
            memory[name] = memory.get(name, 0) + rss_kib(child)
        result["rss_kib"] = memory

        # Grab and write apart, against ImageMagick's import of the same screen.
        png = os.path.join(home, "grab.png")
        out = subprocess.run([args.grab, str(args.runs), png], env=env, capture_output=True,
                             text=True, check=True).stdout
        grabs = [float(m) for m in re.findall(r"grab_ms=([\d.]+)", out)]
        writes = [float(m) for m in re.findall(r"png_ms=([\d.]+)", out)]
        result["grab_ms"] = statistics.median(grabs)
        result["png_write_ms"] = statistics.median(writes)
        result["grab_method"] = re.findall(r"method=(\w+)", out)[0]
        imports = []
        for _ in range(max(3, args.runs // 3)):
            start = time.monotonic()
            subprocess.run(["import", "-window", "root", os.path.join(home, "import.png")],
                           env=env, check=True)
            imports.append((time.monotonic() - start) * 1000.0)
        result["import_ms"] = statistics.median(imports)
    finally:
        if program and program.poll() is None:
            program.terminate()
            try:
                program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                program.kill()
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--grab", required=True)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--sizes", default="1920x1080,3840x2160")
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if not args.inner:
        return subprocess.call(["dbus-run-session", "--", sys.executable,
                                os.path.abspath(__file__), "--inner"] + sys.argv[1:])
    for size in args.sizes.split(","):
        r = bench_size(args, size)
        both = r["grab_ms"] + r["png_write_ms"]
        print("== %s (median of %d runs)" % (size, args.runs))
        print("(times from starting `xdotool key`; the key reached the program after %.1f ms)"
              % r["key_delivery_ms"])
        print("shortcut -> overlay mapped   %7.1f ms" % r["overlay_mapped_ms"])
        print("shortcut -> overlay painted  %7.1f ms%s" % (
            r["overlay_drawn_ms"],
            ("   (target 150 ms: %s)" % ("met" if r["overlay_drawn_ms"] <= 150 else "MISSED"))
            if size == "1920x1080" else ""))
        print("  shortcut handler (close, grab, PNG, overlay window) %7.1f ms" %
              r["shortcut_handler_ms"])
        print("  grab inside the program    %7.1f ms" % r["grab_in_program_ms"])
        print("grab (%s)                %7.1f ms" % (r["grab_method"], r["grab_ms"]))
        print("PNG write                    %7.1f ms" % r["png_write_ms"])
        print("grab + PNG                   %7.1f ms   import -window root: %7.1f ms   (%s)" % (
            both, r["import_ms"],
            "within half" if both <= r["import_ms"] / 2 else "MORE than half"))
        print("idle resident memory (KiB):  " + ", ".join(
            "%s %d" % (k, v) for k, v in sorted(r["rss_kib"].items())) +
            "  total %d" % sum(r["rss_kib"].values()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
