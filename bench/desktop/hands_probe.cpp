// The outside view of a quick hand for the fast-hands benchmark: the capture
// key, then at once a drag, all through XTest, and what the X server shows of
// the answer. Nothing of the program's own is read.
//
//   kivo-bench-hands-probe RESULT_NAME HOLD_NAME HOLD_CLASS SETTLE_MS TIMEOUT_MS
//   kivo-bench-hands-probe --composited
//       exit code 0 when a compositing manager runs on the screen.
//
// At its start it maps a catcher: an invisible (InputOnly) window over the
// whole screen, below every other window, that counts the button presses it
// gets, so a press made before any capture window covers the screen ("fell
// through to the window below") is seen. It then reads commands on stdin and
// answers each with one line on stdout:
//
//   key D AX AY BX BY PID
//       pointer to (AX, AY); Ctrl+Shift+1; D ms after the key a press at A,
//       ten moves 15 ms apart to (BX, BY) and 15 ms later the release there.
//       Then it waits for a viewable window named RESULT_NAME (the toolbar).
//   run D AX AY BX BY PID OUT -- COMMAND...
//       the same with COMMAND started in place of the key (its stdout to the
//       file OUT); then it waits for COMMAND to end.
//
//   click-last X Y W
//       clicks the middle of the rightmost mark (a run of dark pixels) on the
//       screen's row Y from X to X+W: a toolbar's last button. Answers
//       clicked=<x>, -1 when the row shows no mark.
//
//   key and run give up when a holding window (named HOLD_NAME, or of class
//   HOLD_CLASS: the capture overlay) has been viewable for SETTLE_MS since the
//   release without an answer while the process PID and its children rest
//   (at most a CPU tick in a quarter of a second; PID 0: no such check), so
//   the drag was lost and the overlay waits for another; when it has been
//   viewable for 5 x SETTLE_MS whatever they do; or TIMEOUT_MS after the
//   release. A command still running then
//   is ended (SIGTERM, later SIGKILL). The answer:
//
//     key_at=<ms> press=<ms> release=<ms> hold=<ms> result=<ms> fell=<n>
//     exit=<code> window=<x>,<y>,<w>,<h>
//
//   key_at is the key's (or the start's) time on CLOCK_MONOTONIC; press and
//   release in ms after it; hold when a holding window was first seen
//   viewable after it (-1: never); result in ms after the release (-1: none);
//   fell the presses the catcher got; exit the command's exit code (-1: none
//   or ended by the probe); window the result window's place on the screen
//   (0,0,0,0 without one).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "xtest_input.hpp"

namespace {

using kivo_bench::now_ms;

constexpr int kMoves = 10;
constexpr double kMoveGapMs = 15;
constexpr double kRestWindowMs = 250;
// How many times SETTLE_MS a holding window may stay while its program works.
constexpr double kBusyHolds = 5;

// Windows come and go while the probe looks: the errors of a gone window are
// expected and ignored.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

struct Found {
  bool result = false;
  bool hold = false;
  int x = 0, y = 0, w = 0, h = 0;  // the result window's
};

// Which windows are the program's answer and its overlay, looked up by
// WM_NAME and WM_CLASS among the screen's top-level windows and, under a
// window manager, its frames' children.
class Watcher {
 public:
  Watcher(Display* display, std::string result_name, std::string hold_name,
          std::string hold_class, Window skip)
      : display_(display),
        result_name_(std::move(result_name)),
        hold_name_(std::move(hold_name)),
        hold_class_(std::move(hold_class)),
        skip_(skip) {}

  Found look() {
    Found found;
    std::map<Window, Names> alive;
    walk(DefaultRootWindow(display_), 0, found, alive);
    names_.swap(alive);  // forgets gone windows, whose ids may come again
    return found;
  }

 private:
  struct Names {
    std::string name;
    std::string klass;
    bool labelled = false;  // has a WM_CLASS: a client, not a frame
  };

  const Names& names_of(Window w, std::map<Window, Names>& alive) {
    auto known = names_.find(w);
    if (known != names_.end()) return alive[w] = known->second;
    Names names;
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      names.name = name;
      XFree(name);
    }
    XClassHint hint{};
    if (XGetClassHint(display_, w, &hint)) {
      names.labelled = true;
      if (hint.res_class) names.klass = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    return alive[w] = names;
  }

  bool viewable(Window w, Found* place) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, w, &attributes)) return false;
    if (attributes.map_state != IsViewable) return false;
    if (place) {
      Window child = 0;
      XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &place->x, &place->y,
                            &child);
      place->w = attributes.width;
      place->h = attributes.height;
    }
    return true;
  }

  void walk(Window parent, int depth, Found& found, std::map<Window, Names>& alive) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return;
    std::vector<Window> list(children, children + count);
    if (children) XFree(children);
    for (Window w : list) {
      if (w == skip_) continue;
      const Names names = names_of(w, alive);
      if (!result_name_.empty() && names.name == result_name_ && !found.result) {
        found.result = viewable(w, &found);
      } else if (((!hold_name_.empty() && names.name == hold_name_) ||
                  (!hold_class_.empty() && names.klass == hold_class_)) &&
                 !found.hold) {
        found.hold = viewable(w, nullptr);
      }
      if (!names.labelled && depth < 2) walk(w, depth + 1, found, alive);
    }
  }

  Display* display_;
  std::string result_name_, hold_name_, hold_class_;
  Window skip_;
  std::map<Window, Names> names_;
};

Window make_catcher(Display* display) {
  const int screen = DefaultScreen(display);
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask = ButtonPressMask;
  const Window w = XCreateWindow(
      display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(DisplayWidth(display, screen)),
      static_cast<unsigned>(DisplayHeight(display, screen)), 0, 0, InputOnly, CopyFromParent,
      CWOverrideRedirect | CWEventMask, &attributes);
  XMapWindow(display, w);
  XLowerWindow(display, w);
  XSync(display, False);
  return w;
}

int presses_caught(Display* display, Window catcher) {
  int presses = 0;
  XEvent event;
  while (XCheckWindowEvent(display, catcher, ButtonPressMask, &event)) ++presses;
  return presses;
}

pid_t start(const std::vector<std::string>& command, const std::string& out) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(to, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The child's exit code once it has ended, else -2.
int ended(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, WNOHANG) != child) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end_child(pid_t child) {
  kill(child, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (ended(child) != -2) return;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The middle of the rightmost mark (a run of pixels darker than 200 in some
// channel) on a row of the screen from X to X+W; -1 without one.
int last_mark(Display* display, int x, int y, int w) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, static_cast<unsigned>(w),
                            1, AllPlanes, ZPixmap);
  if (!image) return -1;
  int right = -1, left = -1;
  for (int i = w - 1; i >= 0; --i) {
    const unsigned long p = XGetPixel(image, i, 0);
    const bool dark = ((p >> 16) & 255) < 200 || ((p >> 8) & 255) < 200 || (p & 255) < 200;
    if (dark && right < 0) right = i;
    if (dark) left = i;
    if (!dark && right >= 0 && right - i > 6) break;  // past the mark and its gaps
  }
  XDestroyImage(image);
  return right < 0 ? -1 : x + (left + right) / 2;
}

void click(Display* display, int x, int y) {
  XTestFakeMotionEvent(display, -1, x, y, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
}

// CPU clock ticks (user and system) of a process and of everything it
// started, from /proc; the part of a process that ended meanwhile is missed.
long family_ticks(int pid) {
  long total = 0;
  std::vector<int> todo{pid};
  while (!todo.empty()) {
    const int at = todo.back();
    todo.pop_back();
    std::ifstream stat("/proc/" + std::to_string(at) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream fields(text.substr(name_end + 1));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::atol(field.c_str());
      if (i == 12) stime = std::atol(field.c_str());
    }
    total += utime + stime;
    std::error_code gone;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(at) + "/task", gone)) {
      std::ifstream children(task.path() / "children");
      int child = 0;
      while (children >> child) todo.push_back(child);
    }
  }
  return total;
}

struct Options {
  double settle_ms = 1000;
  double timeout_ms = 15000;
};

class Probe {
 public:
  Probe(Display* display, Watcher& watcher, Window catcher, Options options)
      : display_(display), watcher_(watcher), catcher_(catcher), options_(options) {}

  void run_try(const std::string& mode, double delay, int ax, int ay, int bx, int by, int busy,
               const std::vector<std::string>& command, const std::string& out) {
    XLowerWindow(display_, catcher_);  // below anything mapped since
    XTestFakeMotionEvent(display_, -1, ax, ay, 0);
    XSync(display_, False);
    presses_caught(display_, catcher_);
    hold_ms_ = -1;

    pid_t child = -1;
    t0_ = now_ms();
    if (mode == "key") {
      kivo_bench::send_shortcut(display_);
    } else {
      child = start(command, out);
    }
    const bool by_command = child > 0;

    wait_until(t0_ + delay);
    const double press = now_ms() - t0_;
    XTestFakeButtonEvent(display_, 1, True, 0);
    XFlush(display_);
    const double pressed_at = now_ms();
    for (int i = 1; i <= kMoves; ++i) {
      wait_until(pressed_at + kMoveGapMs * i);
      const int x = ax + static_cast<int>(std::lround((bx - ax) * i / double(kMoves)));
      const int y = ay + static_cast<int>(std::lround((by - ay) * i / double(kMoves)));
      XTestFakeMotionEvent(display_, -1, x, y, 0);
      XFlush(display_);
    }
    wait_until(pressed_at + kMoveGapMs * (kMoves + 1));
    const double released_at = now_ms();
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
    const double release = released_at - t0_;

    double result = -1;
    int exit_code = -1;
    Found place;
    double held_since = -1;  // when a holding window was seen viewable after the release
    // Whether the busy process and its children used at most a tick of CPU time
    // over the last quarter of a second: an overlay that waits for a drag rests.
    bool resting = busy <= 0;
    long ticks = busy > 0 ? family_ticks(busy) : 0;
    double sampled = released_at;
    while (true) {
      const double t = now_ms();
      if (busy > 0 && t - sampled >= kRestWindowMs) {
        const long now_ticks = family_ticks(busy);
        resting = now_ticks - ticks <= 1;
        ticks = now_ticks;
        sampled = t;
      }
      if (by_command) {
        const int code = ended(child);
        if (code != -2) {
          result = t - released_at;
          exit_code = code;
          child = -1;
          break;
        }
      }
      const Found found = look();
      if (found.result) {
        result = t - released_at;
        place = found;
        break;
      }
      if (found.hold) {
        if (held_since < 0) held_since = t;
        const double held = t - held_since;
        if ((held >= options_.settle_ms && resting) || held >= kBusyHolds * options_.settle_ms) {
          break;
        }
      } else {
        held_since = -1;
      }
      if (t - released_at >= options_.timeout_ms) break;
      usleep(1000);
    }
    if (child > 0) end_child(child);
    const int fell = presses_caught(display_, catcher_);
    std::printf(
        "key_at=%.3f press=%.1f release=%.1f hold=%.1f result=%.1f fell=%d exit=%d "
        "window=%d,%d,%d,%d\n",
        t0_, press, release, hold_ms_, result, fell, exit_code, place.x, place.y, place.w,
        place.h);
    std::fflush(stdout);
  }

 private:
  Found look() {
    const double began = now_ms();
    const Found found = watcher_.look();
    const double t = now_ms();
    look_ms_ = std::max(look_ms_ * 0.8, t - began);
    if (found.hold && hold_ms_ < 0) hold_ms_ = t - t0_;
    return found;
  }

  // Sleeps until the time, looking at the windows meanwhile while a look
  // (as long as the longest of late) fits in the time left.
  void wait_until(double at) {
    while (true) {
      const double left = at - now_ms();
      if (left <= 0) return;
      if (left > 2 * look_ms_ + 1) {
        look();
        usleep(500);
      } else {
        usleep(static_cast<useconds_t>(left * 1000));
      }
    }
  }

  Display* display_;
  Watcher& watcher_;
  Window catcher_;
  Options options_;
  double t0_ = 0;
  double hold_ms_ = -1;
  double look_ms_ = 5;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--composited") {
    Display* display = kivo_bench::open_display();
    if (!display) return 2;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, name.c_str(), False)) != None ? 0 : 1;
  }
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s RESULT_NAME HOLD_NAME HOLD_CLASS SETTLE_MS TIMEOUT_MS\n",
                 argv[0]);
    return 2;
  }
  Display* display = kivo_bench::open_display();
  if (!display) return 2;
  XSetErrorHandler(ignore_errors);
  Options options{std::atof(argv[4]), std::atof(argv[5])};
  const Window catcher = make_catcher(display);
  Watcher watcher(display, argv[1], argv[2], argv[3], catcher);
  Probe probe(display, watcher, catcher, options);
  std::printf("ready\n");
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string mode;
    in >> mode;
    if (mode == "click-last") {
      int x = 0, y = 0, w = 0;
      if (in >> x >> y >> w) {
        const int at = last_mark(display, x, y, w);
        if (at >= 0) click(display, at, y);
        std::printf("clicked=%d\n", at);
        std::fflush(stdout);
        continue;
      }
    } else if (mode == "key" || mode == "run") {
      double delay = 0;
      int ax = 0, ay = 0, bx = 0, by = 0, busy = 0;
      std::string out, dashes, part;
      std::vector<std::string> command;
      in >> delay >> ax >> ay >> bx >> by >> busy;
      if (mode == "run") {
        in >> out >> dashes;
        while (in >> part) command.push_back(part);
      }
      if (!in.fail() || (mode == "run" && in.eof())) {
        if (mode == "key" || (dashes == "--" && !command.empty())) {
          probe.run_try(mode, delay, ax, ay, bx, by, busy, command, out);
          continue;
        }
      }
    }
    std::printf("error=bad-command\n");
    std::fflush(stdout);
  }
  return 0;
}
