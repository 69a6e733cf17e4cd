#pragma once
// The web engine as the program runs it. Header-only, so that the
// benchmarks' bare web view and answer harness set their engine up the very
// same way without linking the program's code.
#include <sys/resource.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

namespace kivo::platform::gtk {

// How long a real-time thread may hold a processor without blocking before
// the engine takes it back to ordinary scheduling (microseconds).
inline constexpr rlim_t kEngineRealTimeRunUs = 5'000;

// The engine runs a few of its threads in real time where the system lets a
// process do so (the threads that receive its processes' messages, the one
// that dispatches input): directly, when the process may set real-time
// scheduling (run as root, or with an rtprio limit), or else through
// RealtimeKit. Its memory allocator waits for a lock by yielding the
// processor, and a real-time thread's yield leaves it to no ordinary thread.
// When such a thread preempts the lock's holder and then waits for the lock,
// both stand still until the scheduler moves the holder to another
// processor: with bench/answer, a long answer's text stopped for 250 to
// 330 ms that way, a few times an answer, the program's main thread and the
// thread that receives the web process's messages spinning on the lock.
//
// The kernel signals SIGXCPU to a real-time thread that runs past
// RLIMIT_RTTIME's soft limit without blocking, and the engine answers the
// signal by taking its threads back to ordinary scheduling, where the holder
// gets the processor. The soft limit is set to a few milliseconds; a tighter
// one is kept, and the hard limit is left alone. When the engine asks
// RealtimeKit it sets both limits to RealtimeKit's ceiling itself. After
// each signal the kernel raises the soft limit by a second, so it is set
// again whenever a window opens (before the engine may start threads for it).
// Processes the program starts that are not the engine's must not inherit
// it (see RealTimeBoundLifted).
inline void bound_engine_real_time() {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return;
  limit.rlim_cur = std::min({limit.rlim_cur, limit.rlim_max, kEngineRealTimeRunUs});
  setrlimit(RLIMIT_RTTIME, &limit);
}

// While it lives, the soft limit is the hard limit again: a program started
// meanwhile (the browser a link opens) has no handler for SIGXCPU, and its
// default action ends the process.
class RealTimeBoundLifted {
 public:
  RealTimeBoundLifted() {
    if (getrlimit(RLIMIT_RTTIME, &saved_) != 0) return;
    rlimit lifted = saved_;
    lifted.rlim_cur = lifted.rlim_max;
    lifted_ = setrlimit(RLIMIT_RTTIME, &lifted) == 0;
  }
  ~RealTimeBoundLifted() {
    if (lifted_) setrlimit(RLIMIT_RTTIME, &saved_);
  }
  RealTimeBoundLifted(const RealTimeBoundLifted&) = delete;
  RealTimeBoundLifted& operator=(const RealTimeBoundLifted&) = delete;

 private:
  rlimit saved_{};
  bool lifted_ = false;
};

// Before GTK starts (the engine's processes inherit this environment and the
// real-time bound); a variable the environment sets already keeps its value.
inline void set_engine_environment() {
  bound_engine_real_time();
  // The web process runs the pages without JavaScript's machine-code
  // compilers, in its interpreter. The pages are this program's own small
  // views; measured with bench/desktop the overlay is ready no later, and the
  // program idles at the same memory after any number of flows, where with
  // the JIT closed overlays' pages and pictures stayed (22 MB more after one
  // flow, over 60 after a few); the cost is in src/platform/gtk/README.md. No
  // generated machine code runs either.
  setenv("JSC_useJIT", "false", 0);
  // Nor does the engine poll the system's free memory from a thread of this
  // process (every 1 to 5 s, for as long as it runs) to warn its processes
  // when the machine runs short: they hold no caches worth dropping (no
  // memory cache, no page cache), and the poll is a wakeup every few seconds
  // of the day.
  setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

// How often the web process looks at its own memory: once a day.
inline constexpr double kWebMemoryCheckSeconds = 24.0 * 60 * 60;

// A new web context (the caller owns the reference). The engine keeps
// nothing on disk: no cookies, caches or storage. Nor in memory: the page's
// files come from the program's own memory anyway, and a cache would keep
// the last capture's decoded picture alive while the program waits in the
// tray.
//
// The web process measures its own memory on a timer (every 30 s unless told
// otherwise, reading all of /proc/self/smaps) to decide whether to give
// memory back. Its pages are this program's own few views, so that question
// has the same answer all day; asked that often it is most of what the idle
// program costs. It is asked once a day.
inline WebKitWebContext* new_engine_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(pressure, kWebMemoryCheckSeconds);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                      "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

}  // namespace kivo::platform::gtk
