#!/usr/bin/python3
"""The outside view of the GNOME benchmark: what one region of the screen shows, frame after
frame, through Mutter's own screen cast (org.gnome.Mutter.ScreenCast on the session bus, the
interface the shell's remote desktop and screen sharing use), read as a PipeWire stream with
GStreamer's pipewiresrc. Nothing of the program's own is read.

    gnome_frames.py X Y W H

records the region (logical layout pixels) with the pointer left out. It speaks the line
protocol of kivo-bench-wl-frames (wl_frame_probe.cpp), the sway bench's watcher, save that the
region is fixed at start: `reference` takes no rectangle.

    reference            the region as it is now, the desktop's picture the frames are held
                         against: reference=WxH brightness=<mean> spread=<deviation>
    watch TIMEOUT_MS     "watching", then by itself, once a frame (the newest one on) shows the
                         reference dimmed:
                         frozen=<ms> seen=<ms> changed=<ms> frames=<n> correlation=<c>
                         factor=<f> (-1 for none in the time; a line sent meanwhile stops it)
    lit FACTOR TIMEOUT_MS as watch, for the first frame at least FACTOR times as bright
    back TIMEOUT_MS      back=<ms> for a frame equal to the reference again, or back=-1

A frame's time (frozen, lit, back) is when Mutter recorded it, CLOCK_MONOTONIC (its buffer's
timestamp, which pipewiresrc keeps on the pipeline's clock, the monotonic one); `seen` is when
this watcher had it. "Dimmed" is the sway watcher's: brightness following the reference's pixel
for pixel (correlation at least 0.8) at most 0.85 of it. Mutter sends a frame when the region
was painted anew, so a still screen costs nothing to look at. Every other pixel of every other
row is looked at: the measures are the same, at a quarter of the cost in Python.

Prints "ready" once the first frame came. Needs python3-gi, gir1.2-gstreamer-1.0 and
gstreamer1.0-pipewire; runs inside the session (its bus, its PipeWire).
"""

import math
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib, Gst  # noqa: E402

CAST = "org.gnome.Mutter.ScreenCast"
CALL_TIMEOUT_MS = 20000


def now_ms():
    return time.clock_gettime(time.CLOCK_MONOTONIC) * 1000.0


def brightness(frame):
    """The brightness of every other pixel of every other row (RGB rows, packed)."""
    data, width, height = frame
    row = width * 3
    values = []
    for y in range(0, height, 2):
        line = data[y * row:(y + 1) * row]
        values.extend(r * 3 + g * 6 + b for r, g, b in zip(line[0::6], line[1::6], line[2::6]))
    return [v / 10.0 for v in values]


def compare(frame, reference):
    """(correlation, factor): how the frame's brightness follows the reference's."""
    n = len(reference)
    mean_r = sum(reference) / n
    mean_f = sum(frame) / n
    cov = var_r = var_f = 0.0
    for f, r in zip(frame, reference):
        dr, df = r - mean_r, f - mean_f
        cov += dr * df
        var_r += dr * dr
        var_f += df * df
    correlation = cov / math.sqrt(var_r * var_f) if var_r > 0 and var_f > 0 else 0.0
    return correlation, (mean_f / mean_r if mean_r > 0 else 0.0)


class Cast:
    """One Mutter screen cast session recording the region, and the stream's frames."""

    def __init__(self, x, y, w, h):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.size = (w, h)
        self.cv = threading.Condition()
        self.frames = []  # (frame time ms, seen ms, bytes), the newest last; a few kept
        self.count = 0
        session = self.call("/org/gnome/Mutter/ScreenCast", CAST, "CreateSession",
                            GLib.Variant("(a{sv})", ({},)), "(o)")[0]
        self.session = session
        stream = self.call(session, CAST + ".Session", "RecordArea", GLib.Variant(
            "(iiiia{sv})", (x, y, w, h, {"cursor-mode": GLib.Variant("u", 0)})), "(o)")[0]
        self.node = None
        self.bus.signal_subscribe(CAST, CAST + ".Stream", "PipeWireStreamAdded", stream, None,
                                  Gio.DBusSignalFlags.NONE, self.added)
        self.call(session, CAST + ".Session", "Start", None, None)
        context = GLib.MainContext.default()
        until = now_ms() + CALL_TIMEOUT_MS
        while self.node is None and now_ms() < until:
            context.iteration(True)
        if self.node is None:
            raise RuntimeError("no PipeWire stream from the screen cast")
        self.pipeline = Gst.parse_launch(
            "pipewiresrc path=%d always-copy=true ! videoconvert ! "
            "video/x-raw,format=RGB,width=%d,height=%d ! fakesink name=sink sync=false "
            "signal-handoffs=true" % (self.node, w, h))
        self.pipeline.get_by_name("sink").connect("handoff", self.handoff)
        self.pipeline.set_state(Gst.State.PLAYING)

    def call(self, path, interface, method, args, reply):
        result = self.bus.call_sync(CAST, path, interface, method, args,
                                    GLib.VariantType(reply) if reply else None,
                                    Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
        return result.unpack() if result else None

    def added(self, connection, sender, path, interface, signal, params):
        self.node = params.unpack()[0]

    def handoff(self, sink, buffer, pad):
        seen = now_ms()
        at = seen
        if buffer.pts != Gst.CLOCK_TIME_NONE:
            # The running time back on the pipeline's clock: Mutter's recording moment.
            at = (buffer.pts + sink.get_base_time()) / 1e6
        data = buffer.extract_dup(0, buffer.get_size())
        with self.cv:
            self.frames = self.frames[-3:] + [(at, seen, data)]
            self.count += 1
            self.cv.notify_all()

    def next_frame(self, after, deadline):
        """The first frame numbered after `after` (by count), or None at the deadline."""
        with self.cv:
            self.cv.wait_for(lambda: self.count > after, max(0, deadline - now_ms()) / 1000.0)
            if self.count <= after:
                return None, after
            return self.frames[-1], self.count

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)
        try:
            self.call(self.session, CAST + ".Session", "Stop", None, None)
        except GLib.Error:
            pass


class Watcher:
    def __init__(self, cast):
        self.cast = cast
        self.reference = None
        self.reference_bytes = None
        self.stop_asked = threading.Event()

    def frame(self, data):
        w, h = self.cast.size
        return brightness((data, w, h))

    def take_reference(self):
        frame, _ = self.cast.next_frame(self.cast.count - 1, now_ms() + 5000)
        if frame is None:
            return "error no frame"
        self.reference_bytes = frame[2]
        self.reference = self.frame(frame[2])
        n = len(self.reference)
        mean = sum(self.reference) / n
        spread = math.sqrt(sum((v - mean) ** 2 for v in self.reference) / n)
        return "reference=%dx%d brightness=%.1f spread=%.1f" % (
            self.cast.size[0], self.cast.size[1], mean, spread)

    def watch(self, timeout_ms, factor=None):
        """Frames from now on until one is dimmed (or `factor` times as bright)."""
        deadline = now_ms() + timeout_ms
        # From the newest frame on: a still screen sends none, and may show it already.
        count = self.cast.count - 1
        found = seen = changed = -1.0
        frames = 0
        last = (0.0, 0.0)
        while not self.stop_asked.is_set():
            frame, count = self.cast.next_frame(count, min(deadline, now_ms() + 100))
            if frame is None:
                if now_ms() >= deadline:
                    break
                continue
            frames += 1
            at, when, data = frame
            if data == self.reference_bytes:
                continue
            if changed < 0:
                changed = at
            last = compare(self.frame(data), self.reference)
            correlation, ratio = last
            if (ratio >= factor) if factor else (correlation >= 0.8 and 0 < ratio <= 0.85):
                found, seen = at, when
                break
        return "%s=%.3f seen=%.3f changed=%.3f frames=%d correlation=%.3f factor=%.3f" % (
            "lit" if factor else "frozen", found, seen, changed, frames, last[0], last[1])

    def back(self, timeout_ms):
        deadline = now_ms() + timeout_ms
        with self.cast.cv:
            newest = self.cast.frames[-1] if self.cast.frames else None
        if newest and newest[2] == self.reference_bytes:
            return "back=%.3f" % newest[0]
        count = self.cast.count
        while now_ms() < deadline:
            frame, count = self.cast.next_frame(count, deadline)
            if frame and frame[2] == self.reference_bytes:
                return "back=%.3f" % frame[0]
        return "back=-1"


def answer(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    x, y, w, h = (int(v) for v in sys.argv[1:5])
    Gst.init(None)
    cast = Cast(x, y, w, h)
    if cast.next_frame(0, now_ms() + CALL_TIMEOUT_MS)[0] is None:
        answer("error no frame from the screen cast")
        return 1
    watcher = Watcher(cast)
    answer("ready")
    reader_lines = []
    lines_cv = threading.Condition()

    def read():
        for raw in sys.stdin:
            with lines_cv:
                reader_lines.append(raw.strip())
                lines_cv.notify_all()
            watcher.stop_asked.set()
        with lines_cv:
            reader_lines.append(None)
            lines_cv.notify_all()
    threading.Thread(target=read, daemon=True).start()

    def next_line():
        with lines_cv:
            lines_cv.wait_for(lambda: reader_lines)
            return reader_lines.pop(0)
    while True:
        line = next_line()
        if line is None:
            break
        watcher.stop_asked.clear()
        with lines_cv:
            if reader_lines:
                watcher.stop_asked.set()
        words = line.split()
        try:
            if words == ["stop"]:
                pass  # came after its watch had ended by itself: nothing to stop
            elif words == ["reference"]:
                answer(watcher.take_reference())
            elif len(words) == 2 and words[0] == "watch" and watcher.reference:
                answer("watching")
                answer(watcher.watch(int(words[1])))
            elif len(words) == 3 and words[0] == "lit" and watcher.reference:
                answer("watching")
                answer(watcher.watch(int(words[2]), float(words[1])))
            elif len(words) == 2 and words[0] == "back" and watcher.reference:
                answer(watcher.back(int(words[1])))
            else:
                answer("error unknown request")
        except (ValueError, GLib.Error) as e:
            answer("error %s" % e)
    cast.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
