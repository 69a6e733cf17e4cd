// The engine's own floor: one GTK window with one web view, set up as the
// program sets up its engine (software drawing, no disk data, the
// document-viewer cache model, no JavaScript JIT, no GL driver in its own
// process, no memory polling), showing a short page of text at the settings
// window's size. Its processes' memory is what any program built on this
// engine pays before its first page of its own.
//
//   kivo-bench-bare-web-view [caret | page FILE-OR-URI [WIDTH HEIGHT]]
// With "caret" the page is one focused text field instead: its blinking caret
// is what a shown window with a focused field costs in this engine at least.
// With "page" it shows that file at that size (default the settings
// window's): a yardstick page for what one change a frame costs here (see
// bench/answer/frame_yardstick.py).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

#include "platform/gtk/engine_setup.hpp"
#include "platform/gtk/gtk_start.hpp"

int main(int argc, char** argv) {
  const bool caret = argc > 1 && std::strcmp(argv[1], "caret") == 0;
  const bool page = argc > 2 && std::strcmp(argv[1], "page") == 0;
  const int width = page && argc > 4 ? std::atoi(argv[3]) : 360;
  const int height = page && argc > 4 ? std::atoi(argv[4]) : 300;
  // As the program starts: the engine's environment, no GL driver in this
  // process, and the program's web context.
  kivo::platform::gtk::set_engine_environment();
  if (!kivo::platform::gtk::init_gtk_without_gl()) return 1;
  WebKitWebContext* context = kivo::platform::gtk::new_engine_context();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  if (page) {
    // A URI as it is (its fragment tells the page its mode), else a file's path.
    if (std::strstr(argv[2], "://") != nullptr) {
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
    } else {
      GFile* file = g_file_new_for_commandline_arg(argv[2]);
      char* uri = g_file_get_uri(file);
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
      g_free(uri);
      g_object_unref(file);
    }
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              caret ? "<!doctype html><meta charset=utf-8><input autofocus>"
                                    : "<!doctype html><meta charset=utf-8><p>bare web view</p>",
                              nullptr);
  }
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
