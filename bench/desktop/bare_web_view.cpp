// The engine's own floor, for the memory figures: one GTK window with one web
// view, set up as the program sets up its engine (software drawing, no disk
// data, the document-viewer cache model, no JavaScript JIT, no GL driver in
// its own process), showing a short page of text at the settings window's
// size. Its processes' memory is what any program built on this engine pays
// before its first page of its own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/gtk/gtk_start.hpp"

int main() {
  // As the program starts GTK: no GL driver in this process.
  if (!kivo::platform::gtk::init_gtk_without_gl()) return 1;
  g_setenv("JSC_useJIT", "false", FALSE);  // as the program's web process runs
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 300);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><meta charset=utf-8><p>bare web view</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
