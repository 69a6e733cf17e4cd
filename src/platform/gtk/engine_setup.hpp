#pragma once
// The web engine as the program runs it. Header-only, so that the
// benchmarks' bare web view and answer harness set their engine up the very
// same way without linking the program's code.
#include <webkit2/webkit2.h>

#include <cstdlib>

namespace kivo::platform::gtk {

// Before GTK starts (the engine's processes inherit this environment); a
// variable the environment sets already keeps its value.
inline void set_engine_environment() {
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
