// Test helper for the window smoke test, for an X server without a window manager.
//   window_tool close WINDOW_ID       asks the window to close, as a window manager's close button does
//   window_tool drag-source X Y PATH  shows a 160x160 window at X,Y that drags PATH as a file (text/uri-list)
//   window_tool watch TITLE           waits for a top-level window titled TITLE to map, then grabs its contents
//                                     back to back until SIGTERM, one line a grab: epoch ms, mean brightness (0-1)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

int close_window(const char* id_text) {
  Window win = std::strtoul(id_text, nullptr, 0);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_tool: cannot open display\n");
    return 2;
  }
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = win;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, win, False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}

std::string g_uri;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  std::string list = g_uri + "\r\n";
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(list.data()), static_cast<gint>(list.size()));
}

int drag_source(int x, int y, const char* path) {
  if (!gtk_init_check(nullptr, nullptr)) return 2;
  gchar* uri = g_filename_to_uri(path, nullptr, nullptr);
  if (!uri) return 2;
  g_uri = uri;
  g_free(uri);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(win), 160, 160);
  gtk_window_move(GTK_WINDOW(win), x, y);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, targets, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_MOVE));
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

volatile std::sig_atomic_t g_stop = 0;

long long epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A mapped child of the root (no window manager here) whose name is TITLE.
Window find_mapped(Display* dpy, const char* title) {
  Window root_ret, parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root_ret, &parent, &kids, &n)) return 0;
  for (unsigned i = 0; i < n && !found; i++) {
    XWindowAttributes wa;
    char* name = nullptr;
    if (XGetWindowAttributes(dpy, kids[i], &wa) && wa.map_state == IsViewable && XFetchName(dpy, kids[i], &name) &&
        name) {
      if (std::strcmp(name, title) == 0) found = kids[i];
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// Mean brightness of the window's contents, from every fourth pixel of every fourth row.
double brightness(Display* dpy, Window win) {
  XWindowAttributes wa;
  if (!XGetWindowAttributes(dpy, win, &wa) || wa.map_state != IsViewable) return -1;
  XImage* img = XGetImage(dpy, win, 0, 0, wa.width, wa.height, AllPlanes, ZPixmap);
  if (!img) return -1;
  double sum = 0;
  long count = 0;
  for (int y = 0; y < img->height; y += 4)
    for (int x = 0; x < img->width; x += 4) {
      unsigned long p = XGetPixel(img, x, y);
      double r = (p & img->red_mask) >> 16, g = (p & img->green_mask) >> 8, b = p & img->blue_mask;
      sum += (0.299 * r + 0.587 * g + 0.114 * b) / 255.0;
      count++;
    }
  XDestroyImage(img);
  return count ? sum / count : -1;
}

int watch(const char* title) {
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "window_tool: cannot open display\n");
    return 2;
  }
  // A failed grab (the window going away) must not end the watch.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Window win = 0;
  while (!g_stop && !(win = find_mapped(dpy, title))) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  while (!g_stop) {
    double b = brightness(dpy, win);
    if (b >= 0) std::printf("%lld %.3f\n", epoch_ms(), b);
    std::fflush(stdout);
  }
  XCloseDisplay(dpy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "close") == 0) return close_window(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "drag-source") == 0)
    return drag_source(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "watch") == 0) return watch(argv[2]);
  std::fprintf(stderr, "usage: window_tool close WINDOW_ID | drag-source X Y PATH | watch TITLE\n");
  return 2;
}
