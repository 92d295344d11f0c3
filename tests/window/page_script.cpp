/*
 * Runs a file's text in the loaded page and reports the result on standard output.
 * run_page_script_after_load reads the file, then polls every 100 ms until a top-level window
 * holds a web view that is not loading. It then hands the text to WebKit as the body of an async
 * function and removes the timer. finished prints the JSON result or the error, then quits the GTK
 * main loop.
 */
#include "page_script.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>

namespace corvane::test {
namespace {

constexpr guint kPollMs = 100;

WebKitWebView* find_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  // Stops at the first window whose child is a web view; other windows are skipped.
  for (GList* w = windows; w && !found; w = w->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  // Frees only the list, not the windows in it.
  g_list_free(windows);
  return found;
}

void finished(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) {
    char* json = jsc_value_to_json(value, 0);
    std::printf("page-script: %s\n", json ? json : "null");
    g_free(json);
    g_object_unref(value);
  } else {
    std::printf("page-script error: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
  }
  std::fflush(stdout);
  gtk_main_quit();
}

}  // namespace

void run_page_script_after_load(const std::string& path) {
  gchar* text = nullptr;
  GError* error = nullptr;
  // An unreadable file ends the program with status 2.
  if (!g_file_get_contents(path.c_str(), &text, nullptr, &error)) {
    std::fprintf(stderr, "corvane-window-test: %s\n", error->message);
    std::exit(2);
  }
  g_timeout_add(
      kPollMs,
      [](gpointer body) -> gboolean {
        WebKitWebView* view = find_view();
        if (!view || webkit_web_view_is_loading(view)) return G_SOURCE_CONTINUE;
        webkit_web_view_call_async_javascript_function(view, static_cast<const char*>(body), -1, nullptr, nullptr,
                                                       nullptr, nullptr, finished, nullptr);
        // The text is freed only after the single call; returning G_SOURCE_CONTINUE earlier keeps
        // it alive for the next poll.
        g_free(body);
        return G_SOURCE_REMOVE;
      },
      text);
}

}  // namespace corvane::test
