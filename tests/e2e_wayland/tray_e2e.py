#!/usr/bin/env python3
"""The program's tray icon under headless sway, in waybar's tray (a StatusNotifier host and
watcher, as on a wlroots desktop with a bar), two outputs at scales 1 and 2.

- Before the program runs, each output's bar is pictured; once it runs, its icon is what
  differs at the bar's right end, on both outputs.
- A left click on the icon (the host calls the item's Activate) starts a capture as the
  shortcut does: the output the pointer is on shows the frozen picture under the tint, the
  other its desktop; a drag there, the toolbar beside the release point, and its copy puts
  the region's own pixels on the clipboard (read back with wl-paste).
- A right click opens the menu the host builds from the item's dbusmenu: its first item
  ("开始截图") starts a capture (ended with Esc), its second ("设置") brings the settings
  window back, its last ("退出 Kivo Rulo") ends the program, and the icon leaves the bar.

Usage: tray_e2e.py --program PATH --pointer PATH --artifacts DIR
"""

import argparse
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "wayland"))
import wayland_session  # noqa: E402
from wayland_session import check, poll  # noqa: E402
from desktop_session import png_picture  # noqa: E402
from curtain_e2e import patterned_outputs  # noqa: E402
from program_e2e import (  # noqa: E402
    bare_output, changed_box, copy_from_toolbar, dimmed_there, drag_on, logical_shot, park, settings_window,
    settled_output, toolbar_beside)

TEST_DEADLINE_SECS = 240
BAR_HEIGHT = 30  # logical pixels, at the top of each output
WATCHER = "org.kde.StatusNotifierWatcher"
ITEM_PREFIX = "org.kde.StatusNotifierItem-"
# The dimmed picture is compared by the means of blocks of this many pixels a side.
BLOCK = 4


def log(*parts):
    print("e2e-wl-tray:", *parts, flush=True)


class Program:
    """The program in the session, as the session's user (what the tests' harness needs of
    program_e2e's Program: alive())."""

    def __init__(self, s, path):
        self.s = s
        self.process = s.spawn([s.reachable(path)], log_name="kivo-rulo",
                               env=s.program_env(), as_session_user=True)

    def alive(self):
        check(self.process.poll() is None, "the program ended (code %s); see its log"
              % self.process.returncode)


def start_bar(s):
    """waybar with only its tray, on every output; returns once its watcher is on the bus."""
    folder = os.path.join(s.root, "waybar")
    os.mkdir(folder)
    config, style = os.path.join(folder, "config"), os.path.join(folder, "style.css")
    with open(config, "w") as f:
        json.dump({"layer": "top", "position": "top", "height": BAR_HEIGHT,
                   "modules-right": ["tray"], "tray": {"icon-size": 22, "spacing": 8}}, f)
    with open(style, "w") as f:
        f.write("* { font-family: sans-serif; font-size: 13px; }\n"
                "window#waybar { background: #202020; }\n")
    bar = s.spawn(["waybar", "-c", config, "-s", style], log_name="waybar",
                  as_session_user=True)

    def watching():
        check(bar.poll() is None, "waybar ended (code %s); see its log" % bar.returncode)
        return WATCHER in s.bus_names()
    poll("waybar's StatusNotifier watcher", watching, 30, 0.1)


def bar_shot(s, output):
    """The output's bar, one pixel a logical pixel."""
    return logical_shot(s, (output.x, output.y, output.width, BAR_HEIGHT))


def settled_bar(s, output, what):
    """The bar's picture once two in a row are alike."""
    last = [None]

    def same():
        now = bar_shot(s, output)
        alike = last[0] is not None and now.raw == last[0].raw
        last[0] = now
        return now if alike else None
    return poll(lambda _: what, same, 30, 0.2)


def icon_in_bar(s, program, output, empty):
    """The icon's box in the output's bar (logical layout coordinates) once it shows and
    stands still: what differs from the empty bar, a square at its right end."""
    seen = [None, None]

    def still():
        program.alive()
        box = changed_box(bar_shot(s, output), empty)
        alike = box is not None and box == seen[0]
        seen[0] = box
        return box if alike else None
    box = poll(lambda _: "the icon in %s's bar (changed: %s)" % (output.name, seen[0]), still,
               30, 0.2)
    x, y, w, h = box
    check(12 <= w <= BAR_HEIGHT and 12 <= h <= BAR_HEIGHT and x + w >= output.width - 40,
          "what showed in %s's bar at %s is not an icon at its right end" % (output.name, box))
    return output.x + x, output.y + y, w, h


def centre(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


def menu_entries(picture):
    """The rows of the text of a menu in a picture, each (first, last), and the rows between
    its entries that are no plain background (separators), inside the widest run of white
    in any row (the menu's background); None when no menu shows."""
    w, h = picture.box[2], picture.box[3]
    widest = (0, 0, 0)
    for y in range(h):
        run = 0
        for x in range(w):
            run = run + 1 if min(picture.at(x, y)) >= 240 else 0
            if run > widest[0]:
                widest = (run, x - run + 1, x)
    if widest[0] < 60:
        return None
    _, left, right = widest
    inside = [y for y in range(h) if min(picture.at(left + 2, y)) >= 240
              and min(picture.at(right - 2, y)) >= 240]
    runs = []
    for y in inside:
        if any(max(picture.at(x, y)) < 150 for x in range(left + 2, right - 1)):
            if runs and runs[-1][1] == y - 1:
                runs[-1][1] = y
            else:
                runs.append([y, y])
    lines = [y for y in range(inside[0], inside[-1]) if y not in inside]
    return (left + right) // 2, [tuple(r) for r in runs], lines


def open_menu(s, program, output, icon):
    """A right click on the icon; once the host's menu shows, the layout points of its
    entries, checked to be three with a separator before the last."""
    s.click(*centre(icon), button="right")
    region = (output.x, output.y, output.width, 200)
    seen = [None]

    def shown():
        program.alive()
        seen[0] = menu_entries(logical_shot(s, region))
        return seen[0] if seen[0] and len(seen[0][1]) == 3 else None
    x, runs, lines = poll(lambda _: "the tray menu's three entries on %s (seen %s)"
                          % (output.name, seen[0]), shown, 20, 0.2)
    check(any(runs[1][1] < y < runs[2][0] for y in lines) and not any(
        runs[0][1] < y < runs[1][0] for y in lines),
        "the menu's separator is not between its second and last entries: %s, %s"
        % (runs, lines))
    return [(output.x + x, output.y + (a + b) // 2) for a, b in runs]


def stages_of(args):
    def stages(s):
        first, second = patterned_outputs(s)
        s.swaymsg("default_floating_border", "none")
        s.swaymsg("for_window", '[title="^Kivo Rulo 设置$"]', "floating", "enable")
        start_bar(s)
        park(s, second)
        empty = {o.name: settled_bar(s, o, "%s's empty bar" % o.name) for o in (first, second)}

        program = Program(s, args.program)
        poll("the program's item on the bus", lambda: program.alive() or any(
            n.startswith(ITEM_PREFIX) for n in s.bus_names()) or None, 60, 0.1)
        icons = {o.name: icon_in_bar(s, program, o, empty[o.name]) for o in (first, second)}
        log("the icon shows in both bars:", icons)
        s.save_screenshot("icons")
        # The settings window comes at the start; the user closes it.
        poll("the settings window", lambda: settings_window(s, program), 60, 0.1)
        s.swaymsg('[title="^Kivo Rulo 设置$"]', "kill")
        poll("the settings window to close", lambda: settings_window(s, program) is None, 20,
             0.1)
        # Each output's desktop with the icon in its bar, the pointer on the other output;
        # and parked in its corner, where the toolbar is found by what differs from it.
        s.pointer_move(first.x + 640, first.y + 500)
        shots = {second.name: settled_output(s, second.name)}
        s.pointer_move(second.x + 640, second.y + 500)
        shots[first.name] = settled_output(s, first.name)
        bare = {o.name: bare_output(s, o) for o in (first, second)}

        # A left click on the icon in the second output's bar: a capture there, as the
        # shortcut's.
        s.click(*centre(icons[second.name]))
        dimmed_there(s, program, second, first, shots, "left click", BLOCK * 2)
        s.save_screenshot("left-click-frozen")
        drag_on(s, second, (200, 150), (500, 350))
        toolbar = toolbar_beside(s, program, second, bare[second.name], (500, 350))
        copy_from_toolbar(s, second, toolbar, shots[second.name], (200, 150), (500, 350))
        log("left click: a capture on", second.name, "and its exact copy")

        # The menu: its first item starts a capture, ended by Esc.
        park(s, second)
        entries = open_menu(s, program, second, icons[second.name])
        s.save_screenshot("menu")
        s.click(*entries[0])
        dimmed_there(s, program, second, first, shots, "menu: 开始截图", BLOCK * 2)
        s.key("Escape")
        park(s, second)
        poll("the desktop back after Esc", lambda: program.alive() or png_picture(
            s.screenshot(output=second.name), second.name) == bare[second.name] or None, 20, 0.1)
        log("menu: its first item started a capture")

        # Its second item brings the settings window back.
        s.click(*open_menu(s, program, second, icons[second.name])[1])
        poll("the settings window from the menu", lambda: settings_window(s, program), 30, 0.1)
        s.swaymsg('[title="^Kivo Rulo 设置$"]', "kill")
        poll("the settings window to close", lambda: settings_window(s, program) is None, 20,
             0.1)
        log("menu: its second item showed the settings window")

        # Its last item ends the program, and the icon goes from both bars.
        park(s, second)
        s.click(*open_menu(s, program, second, icons[second.name])[2])
        code, = poll("the program to end", lambda: program.process.poll() is not None
                     and (program.process.returncode,), 30, 0.1)
        check(code == 0, "the program ended with code %s after 退出" % code)
        for o in (first, second):
            poll("the icon to leave %s's bar" % o.name,
                 lambda: bar_shot(s, o).raw == empty[o.name].raw or None, 20, 0.2)
        log("menu: its last item ended the program; the icon left the bars")

    return stages


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pointer", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    return wayland_session.run_test(args.artifacts, {"pointer": args.pointer}, stages_of(args),
                                    TEST_DEADLINE_SECS, log)


if __name__ == "__main__":
    sys.exit(main())
