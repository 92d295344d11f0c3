// How fast bytes get from the program into its web page, by each way WebKitGTK offers, so the window's
// bridge can be chosen by figures. Sends 64 MiB in pieces of PIECE bytes, three pieces on their way at once:
//   script    evaluate_javascript with the piece as a string literal in new script text (the bridge's way)
//   call      the same piece as the one argument of a call of a page function, the whole script being
//             `f(["..."]);`: JavaScriptCore runs such a script without compiling it (its JSONP path)
//   argument  call_async_javascript_function, a constant body with the piece as a string argument
//   fetch     the page fetches each piece as an ArrayBuffer from a custom URI scheme
// Byte arrays ("ay") are refused as arguments by WebKitGTK 2.50, so binary data has no faster argument form.
// Built as corvane-webkit-transport; needs a display (run it under Xvfb):
//   xvfb-run -a dbus-run-session -- build/corvane-webkit-transport [PIECE]
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kTotalMiB = 64;
constexpr int kInFlight = 3;

WebKitWebView* view;
std::string piece;
int piece_size = 1 << 20;
int mode = 0, left = 0, in_flight = 0;
gint64 t0 = 0;

void next();

void report(const char* name) {
  double ms = (g_get_monotonic_time() - t0) / 1000.0;
  std::printf("  %-9s %4d MiB in %8.1f ms  %8.1f MiB/s\n", name, kTotalMiB, ms, kTotalMiB / (ms / 1000));
}

void step_done(GObject* o, GAsyncResult* r, gpointer) {
  GError* error = nullptr;
  JSCValue* v = mode < 2 ? webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, &error)
                          : webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &error);
  if (!v) {
    std::printf("  failed: %s\n", error->message);
    std::exit(1);
  }
  g_object_unref(v);
  --in_flight;
  next();
}

void fetch_done(GObject* o, GAsyncResult* r, gpointer) {
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &error);
  if (!v) {
    std::printf("  failed: %s\n", error->message);
    std::exit(1);
  }
  g_object_unref(v);
  report("fetch");
  gtk_main_quit();
}

void next() {
  static const char* const names[] = {"script", "call", "argument"};
  while (left > 0 && in_flight < kInFlight) {
    --left;
    ++in_flight;
    if (mode == 0) {
      // Every script text differs, as every batch of output does.
      std::string js = "window.n += ('" + std::to_string(left) + piece + "').length;";
      webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                          step_done, nullptr);
    } else if (mode == 1) {
      std::string js = "take([\"" + std::to_string(left) + piece + "\"]);";
      webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                          step_done, nullptr);
    } else {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "d", g_variant_new_string(piece.c_str()));
      webkit_web_view_call_async_javascript_function(view, "window.n += d.length; return window.n;", -1,
                                                     g_variant_builder_end(&b), nullptr, nullptr, nullptr, step_done,
                                                     nullptr);
    }
  }
  if (left > 0 || in_flight > 0) return;
  report(names[mode]);
  if (++mode < 3) {
    left = kTotalMiB * (1 << 20) / piece_size;
    t0 = g_get_monotonic_time();
    next();
    return;
  }
  t0 = g_get_monotonic_time();
  webkit_web_view_call_async_javascript_function(
      view,
      "let n = 0; const ps = [];"
      "for (let i = 0; i < count; i++) {"
      "  ps.push(fetch('bench://x/piece' + i).then((r) => r.arrayBuffer()));"
      "  if (ps.length === 3) { for (const p of ps) n += (await p).byteLength; ps.length = 0; }"
      "}"
      "for (const p of ps) n += (await p).byteLength;"
      "return n;",
      -1, g_variant_new_parsed("{'count': <%i>}", kTotalMiB * (1 << 20) / piece_size), nullptr, nullptr, nullptr,
      fetch_done, nullptr);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<html><body><script>window.n = 0; function take(a) { window.n += a[0].length; return window.n; }</script></body></html>";
  bool is_page = g_str_equal(webkit_uri_scheme_request_get_path(request), "/index.html");
  GBytes* bytes = is_page ? g_bytes_new_static(page, sizeof page - 1) : g_bytes_new_static(piece.data(), piece.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                                   is_page ? "text/html" : "application/octet-stream");
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  left = kTotalMiB * (1 << 20) / piece_size;
  t0 = g_get_monotonic_time();
  next();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 1) piece_size = std::max(4096, std::atoi(argv[1]));
  piece.assign(static_cast<size_t>(piece_size), 'A');
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bench");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  webkit_web_view_load_uri(view, "bench://x/index.html");
  gtk_widget_show_all(window);
  std::printf("page transport, %d KiB pieces, %d on their way:\n", piece_size / 1024, kInFlight);
  gtk_main();
  return 0;
}
