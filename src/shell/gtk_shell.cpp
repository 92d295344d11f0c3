#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>

#include <cstring>
#include <exception>
#include <string_view>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "shell/assets.hpp"

namespace corvane {
namespace {

constexpr const char* kScheme = "corvane";
constexpr std::string_view kOrigin = "corvane://localhost/";
// The page's own background (--bg in style.css). The window and the web view wear it from their first
// frame, so nothing light shows between the window's mapping and the page's first paint.
constexpr GdkRGBA kPageBackground{0x0f / 255.0, 0x11 / 255.0, 0x16 / 255.0, 1.0};
constexpr const char* kWindowCss = "window.corvane-main { background-color: #0f1116; }";
constexpr const char* kIpcWorld = "corvane";     // isolated script world that alone can post to the host
constexpr const char* kIpcEvent = "__corvane_ipc";

// Flow control towards the page (sizes in bytes of base64 text, or page characters). Batches of about
// 1 MiB cost no more per byte than larger ones, and every batch on its way is held in both processes.
constexpr size_t kEventQueueMax = 1u << 20;
constexpr auto kEmitWaitMax = std::chrono::seconds(2);
constexpr double kPageBacklogHigh = 8u << 20;
constexpr double kPageBacklogLow = 2u << 20;
constexpr guint kBacklogPollMs = 10;
// Batches of events with the page at once: the next one is on its way while the page works on one.
constexpr int kEventBatchesInFlight = 3;
// How long a restart waits for the page to take the events sent before it.
constexpr guint kRestartDeliveryMaxMs = 5000;
// While a batch is on its way, the next waits for this much output (or for the page's answer): each
// batch costs both processes a fixed amount, and output that arrives alone still goes at once.
constexpr size_t kEventBatchMin = 256u << 10;

// The page API, in the page's own script world. Calls travel to the isolated world as DOM events
// carrying JSON text; replies and events come back through __corvane_deliver, in batches.
// Rejections are the raw JSON value the backend gave (a string or {code, message}).
constexpr const char* kPageApi = R"JS((() => {
  'use strict';
  if (window.corvane) return;
  const pending = new Map();
  const listeners = new Map();
  const seed = new Uint32Array(1);
  crypto.getRandomValues(seed);
  let nextId = seed[0] * 1024;  // a reply meant for an earlier document never matches this one's calls
  let nextListener = 1;
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let text;
    try {
      text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      reject(String((e && e.message) || e));
      return;
    }
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('__corvane_ipc', { detail: text }));
  });
  const listen = (event, handler) => {
    const key = nextListener++;
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Map()));
    set.set(key, handler);
    return Promise.resolve(() => {
      const s = listeners.get(event);
      if (s) s.delete(key);
    });
  };
  let replied = false;
  const deliver = (batch) => {
    for (const item of batch) {
      if ('id' in item) {
        const p = pending.get(item.id);
        if (!p) continue;
        if (!replied) {
          replied = true;
          performance.mark('corvane-first-reply');  // start-up timing, as the paint entries
        }
        pending.delete(item.id);
        if (item.ok) p.resolve(item.value);
        else p.reject(item.value);
        continue;
      }
      const set = listeners.get(item.event);
      if (!set) continue;
      for (const handler of Array.from(set.values())) {
        try {
          handler({ event: item.event, payload: item.payload });
        } catch (e) {
          setTimeout(() => { throw e; });
        }
      }
    }
  };
  // Answers with the output the page holds and has not shown yet, so the host can hold back.
  const deliverAndReport = (batch) => {
    deliver(batch);
    return backlog();
  };
  const backlog = () => {
    const f = window.__corvane_backlog;
    try {
      return typeof f === 'function' ? Number(f()) || 0 : 0;
    } catch (_) {
      return 0;
    }
  };
  Object.defineProperty(window, '__corvane_deliver', { value: deliverAndReport });
  Object.defineProperty(window, '__corvane_page_backlog', { value: backlog });
  Object.defineProperty(window, 'corvane', { value: Object.freeze({ invoke, listen }), enumerable: true });
})();)JS";

// Runs in the isolated world of the top document only, so no other frame can reach the host.
constexpr const char* kIpcRelay = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  if (!h) return;
  document.addEventListener('__corvane_ipc', (e) => {
    if (typeof e.detail === 'string') h.postMessage(e.detail);
  }, true);
  // The host labels the page's alert/confirm/prompt dialogs in the page's language; while one is open
  // the page cannot be asked, so it says so whenever the language changes.
  const l = window.webkit.messageHandlers.corvane_lang;
  if (!l) return;
  let last = null;
  const report = () => {
    const lang = document.documentElement ? document.documentElement.lang : '';
    if (lang !== last) l.postMessage((last = lang));
  };
  new MutationObserver(report).observe(document, { subtree: true, attributes: true, attributeFilter: ['lang'] });
  document.addEventListener('DOMContentLoaded', report);
})();)JS";

bool on_origin(const char* uri) { return uri && std::string_view(uri).starts_with(kOrigin); }

bool navigation_allowed(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(kOrigin) || u == "about:blank" || u == "about:srcdoc";
}

const char* const kClipboardNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
const char* const kClipboardNotConvertible =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const char* mime, std::string body) {
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, mime);
  // The same type as a header, so that fetch() on the page sees it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Button labels of the page's script dialogs, by the page's language ("zh-CN" when it says nothing).
struct DialogLabels {
  const char* ok;
  const char* cancel;
};
DialogLabels dialog_labels(std::string_view lang) {
  if (lang.starts_with("en")) return {"OK", "Cancel"};
  if (lang == "zh-TW" || lang == "zh-HK" || lang == "zh-Hant") return {"確定", "取消"};
  return {"确定", "取消"};
}

// One alert, confirm or prompt of the page, shown as a dialog of the window; the page waits for it.
struct ScriptDialogJob {
  WebKitScriptDialog* dialog;
  GtkWidget* entry = nullptr;
  bool answered = false;
};

void answer_script_dialog(ScriptDialogJob& job, bool ok) {
  if (job.answered) return;
  job.answered = true;
  switch (webkit_script_dialog_get_dialog_type(job.dialog)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(job.dialog, ok);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // A prompt left with Cancel answers null, which is what the engine gives when no text is set.
      if (ok && job.entry) webkit_script_dialog_prompt_set_text(job.dialog, gtk_entry_get_text(GTK_ENTRY(job.entry)));
      break;
    default:
      break;
  }
  webkit_script_dialog_close(job.dialog);
}

GdkDragAction drop_action(GdkDragContext* ctx) {
  GdkDragAction offered = gdk_drag_context_get_actions(ctx);
  if (offered & GDK_ACTION_COPY) return GDK_ACTION_COPY;
  return gdk_drag_context_get_suggested_action(ctx);
}

}  // namespace

WindowSettings default_window_settings() {
  return WindowSettings{
      .identifier = "com.corvane.dev",
      .title = "Corvane",
      .width = 1280,
      .height = 860,
      .min_width = 720,
      .min_height = 480,
      .page = "index.html",
  };
}

struct GtkShell::DialogJob {
  GtkFileChooserAction action;
  std::string title;
  std::string default_name;
  bool multiple = false;
  GtkShell* shell = nullptr;
  GtkFileChooserNative* dialog = nullptr;
  bool started = false;
  bool finished = false;
  std::promise<std::optional<std::vector<std::string>>> done;
};

GtkShell::GtkShell(WindowSettings settings) : settings_(std::move(settings)), main_thread_(std::this_thread::get_id()) {}

GtkShell::~GtkShell() {
  close();
  destroy_window();
  g_object_unref(cancel_);
}

Result<void> GtkShell::open(App& app) {
  app_ = &app;

  // Under Chinese, Japanese and Korean locales GTK picks the X input method when nothing names one;
  // with no input method server configured (no XMODIFIERS) the window stopped repainting once a text
  // field of the page took the focus. GTK's own input method serves there; a configured one is kept.
  GtkSettings* gtk = gtk_settings_get_default();
  gchar* im = nullptr;
  if (gtk) g_object_get(gtk, "gtk-im-module", &im, nullptr);
  if (gtk && !(im && *im) && !g_getenv("GTK_IM_MODULE") && !g_getenv("XMODIFIERS"))
    g_object_set(gtk, "gtk-im-module", "gtk-im-context-simple", nullptr);
  g_free(im);

  // Web data (local storage above all) lives in our own folder so that it survives restarts.
  // Output reaches the page as new script text, batch after batch. The engine's code cache would keep
  // each batch with its strings for as long as output flows; the page's own scripts run once and gain
  // nothing from it. Set before the web process starts, which takes it from our environment.
  g_setenv("JSC_useCodeCache", "false", FALSE);
  // A busy terminal turns over tens of MiB of strings a second in the page; by default the engine lets
  // hundreds of MB of them pile up between collections. A collection after every 64 MiB allocated kept
  // the peak of ten flooding tabs some 150 MB lower at the same speed.
  g_setenv("JSC_gcMaxHeapSize", "67108864", FALSE);
  // Output lives for a moment only, yet a batch that is still on its way at a young collection is kept
  // until the next full one, and those came only every few hundred MB. With every collection a full one,
  // ten flooding tabs peaked about 120 MB lower at the same speed.
  g_setenv("JSC_useGenerationalGC", "false", FALSE);

  std::string base = std::string(g_get_user_data_dir()) + "/" + settings_.identifier;
  std::string cache = base + "/cache";
  if (g_mkdir_with_parents(base.c_str(), 0700) != 0) return std::unexpected(Error::os(errno).context(base));
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                                   "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context_, kScheme, cb_uri_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::corvane", G_CALLBACK(cb_script_message), this);
  g_signal_connect(content, "script-message-received::corvane_lang", G_CALLBACK(cb_page_lang), this);
  if (!webkit_user_content_manager_register_script_message_handler_in_world(content, "corvane", kIpcWorld) ||
      !webkit_user_content_manager_register_script_message_handler_in_world(content, "corvane_lang", kIpcWorld)) {
    g_object_unref(content);
    return fail("cannot register the page bridge");
  }
  const std::string pattern = std::string(kOrigin) + "*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* api = webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* relay = webkit_user_script_new_for_world(kIpcRelay, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIpcWorld,
                                                             allow, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(api);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  // Composited rendering costs the web process about 100 MB and keeps it busy while the page is still,
  // and the page gains nothing from it: one document of text and boxes, no video or 3D.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_web_view_set_background_color(view_, &kPageBackground);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(cb_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(cb_create), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(cb_script_dialog), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(cb_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(cb_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(cb_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(cb_drag_data), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
  GdkGeometry hints{};
  hints.min_width = settings_.min_width;
  hints.min_height = settings_.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  // Only the window's own background: the title bar keeps following the system theme, and dialogs keep theirs.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(window_);
  gtk_style_context_add_class(style, "corvane-main");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "destroy", G_CALLBACK(cb_window_destroy), this);
  // SIGTERM and SIGINT end the program as closing the window does: terminals are hung up and the
  // backend is shut down within its bound.
  auto on_stop_signal = +[](gpointer p) -> gboolean {
    auto* self = static_cast<GtkShell*>(p);
    if (self->in_loop_) gtk_main_quit();
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_stop_signal, this);
  g_unix_signal_add(SIGINT, on_stop_signal, this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  webkit_web_view_load_uri(view_, (std::string(kOrigin) + settings_.page).c_str());
  gtk_widget_show_all(window_);
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

void GtkShell::run() {
  if (!window_) return;
  in_loop_ = true;
  gtk_main();
  in_loop_ = false;
}

void GtkShell::close() {
  std::vector<std::shared_ptr<DialogJob>> dialogs;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    outgoing_.clear();
    queued_event_bytes_ = 0;
    queued_replies_ = 0;
    dialogs = dialogs_;
    if (wake_source_) g_source_remove(wake_source_);
    wake_source_ = 0;
  }
  room_.notify_all();
  g_cancellable_cancel(cancel_);
  if (poll_source_) g_source_remove(poll_source_);
  poll_source_ = 0;
  if (quit_source_) g_source_remove(quit_source_);
  quit_source_ = 0;
  for (auto& job : dialogs) finish_dialog(*job, std::nullopt);
  reset_drag();
}

void GtkShell::destroy_window() {
  if (window_) gtk_widget_destroy(window_);  // the destroy handler forgets the window and the view
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
}

// ---- page traffic: replies and events, queued from any thread, delivered in one batch per wake-up ----

void GtkShell::push(Outgoing item) {
  // The JSON text is written here, on the thread that produced the item, so that the main loop only
  // joins texts: escaping a busy terminal's output is most of what a batch costs.
  if (item.is_reply)
    item.text = json::compact(Json{{"id", item.id}, {"ok", item.ok}, {"value", std::move(item.value)}});
  else
    item.text = json::compact(Json{{"event", std::move(item.event)}, {"payload", std::move(item.value)}});
  item.value = Json();
  bool need_flush;
  {
    std::unique_lock lk(mu_);
    if (closed_) return;
    size_t bytes = item.bytes;
    queued_event_bytes_ += bytes;
    if (item.is_reply) ++queued_replies_;
    need_flush = item.is_reply || !events_held();  // else the batch on its way wakes the loop when it returns
    outgoing_.push_back(std::move(item));
    // Output producers wait here while the page falls behind, which in turn stops their sources (the SSH
    // window closes, the pseudo-terminal fills). The wait is bounded so a stalled page cannot hold up
    // the end of a session; the main loop never waits.
    if (bytes > 0 && queued_event_bytes_ > kEventQueueMax && !on_main_thread()) {
      if (!wake_source_) wake_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
      room_.wait_for(lk, kEmitWaitMax, [&] { return closed_ || queued_event_bytes_ <= kEventQueueMax; });
      return;
    }
  }
  if (need_flush) wake();
}

bool GtkShell::events_held() const {
  return events_in_flight_ >= kEventBatchesInFlight || page_busy_ ||
         (events_in_flight_ > 0 && queued_event_bytes_ < kEventBatchMin);
}

void GtkShell::wake() {
  std::lock_guard lk(mu_);
  if (closed_ || wake_source_) return;
  wake_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, this, nullptr);
}

gboolean GtkShell::on_wake(gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  bool quit;
  {
    std::lock_guard lk(self->mu_);
    self->wake_source_ = 0;
    quit = self->quit_;
  }
  self->flush_outgoing(quit);
  self->start_dialogs();
  if (quit) self->quit_when_delivered();
  return G_SOURCE_REMOVE;
}

// A restart leaves the loop once the page has taken every event sent before it (the last progress of an
// update, say): its engine goes with the process. A page that does not answer holds it up for a bound only.
void GtkShell::quit_when_delivered() {
  if (!in_loop_) return;
  bool delivered;
  {
    std::lock_guard lk(mu_);
    delivered = events_in_flight_ == 0 || !view_;
  }
  if (delivered) {
    gtk_main_quit();
  } else if (!quit_source_) {
    quit_source_ = g_timeout_add(kRestartDeliveryMaxMs, cb_quit_anyway, this);
  }
}

gboolean GtkShell::cb_quit_anyway(gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  self->quit_source_ = 0;
  if (self->in_loop_) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Replies always go at once; events wait while enough batches of them are with the page or the page is busy,
// unless the loop is about to end (`all`).
void GtkShell::flush_outgoing(bool all) {
  std::vector<Outgoing> replies, events;
  {
    std::lock_guard lk(mu_);
    if (all || !events_held()) {
      events.reserve(outgoing_.size());
      for (auto& o : outgoing_) (o.is_reply ? replies : events).push_back(std::move(o));
      outgoing_.clear();
      if (!events.empty() && view_) ++events_in_flight_;
      queued_event_bytes_ = 0;
      queued_replies_ = 0;
    } else if (queued_replies_ > 0) {
      std::vector<Outgoing> kept;
      for (auto& o : outgoing_) (o.is_reply ? replies : kept).push_back(std::move(o));
      outgoing_.swap(kept);
      queued_replies_ = 0;
    }
  }
  if (!events.empty()) room_.notify_all();
  if (!view_) return;
  if (!replies.empty()) send_batch(std::move(replies), false);
  if (!events.empty()) send_batch(std::move(events), true);
}

void GtkShell::send_batch(std::vector<Outgoing> batch, bool events) {
  size_t size = 64;
  for (auto& o : batch) size += o.text.size() + 1;
  std::string js;
  js.reserve(size);
  // A script that is only a call of a global function with JSON (JSONP's form) is run by the engine
  // without compiling it, and its strings are not interned: about 1.5 times the rate of other script text.
  js += "__corvane_deliver([";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i) js += ',';
    js += batch[i].text;
  }
  js += "]);";
  webkit_web_view_evaluate_javascript(view_, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, cancel_,
                                      events ? cb_events_taken : nullptr, events ? this : nullptr);
}

namespace {

// The page's answer: how much output it holds and has not shown; anything unreadable counts as none.
double page_backlog_of(WebKitWebView* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (!value) {
    bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    return cancelled ? -1 : 0;
  }
  double n = jsc_value_is_number(value) ? jsc_value_to_double(value) : 0;
  g_object_unref(value);
  return n;
}

}  // namespace

void GtkShell::cb_events_taken(GObject* view, GAsyncResult* result, gpointer p) {
  double backlog = page_backlog_of(WEBKIT_WEB_VIEW(view), result);
  if (backlog < 0) return;  // the shell is closing
  auto* self = static_cast<GtkShell*>(p);
  bool busy = backlog > kPageBacklogHigh;
  bool polling, quitting;
  {
    std::lock_guard lk(self->mu_);
    --self->events_in_flight_;
    quitting = self->quit_;
    // Once held back, only the poll lets output go again.
    self->page_busy_ = self->page_busy_ || busy;
    polling = self->page_busy_;
  }
  if (quitting) {
    self->quit_when_delivered();
  } else if (polling) {
    if (!self->backlog_polling_) {
      self->backlog_polling_ = true;
      self->poll_source_ = g_timeout_add(kBacklogPollMs, cb_poll_backlog, self);
    }
  } else {
    self->wake();
  }
}

gboolean GtkShell::cb_poll_backlog(gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  self->poll_source_ = 0;
  if (!self->view_) return G_SOURCE_REMOVE;
  static const char kAsk[] = "window.__corvane_page_backlog?window.__corvane_page_backlog():0;";
  webkit_web_view_evaluate_javascript(
      self->view_, kAsk, -1, nullptr, nullptr, self->cancel_,
      [](GObject* view, GAsyncResult* result, gpointer p) {
        double backlog = page_backlog_of(WEBKIT_WEB_VIEW(view), result);
        if (backlog < 0) return;
        auto* self = static_cast<GtkShell*>(p);
        if (backlog > kPageBacklogLow) {
          self->poll_source_ = g_timeout_add(kBacklogPollMs, cb_poll_backlog, self);
          return;
        }
        self->backlog_polling_ = false;
        {
          std::lock_guard lk(self->mu_);
          self->page_busy_ = false;
        }
        self->wake();
      },
      self);
  return G_SOURCE_REMOVE;
}

void GtkShell::emit(std::string_view event, Json payload) {
  // Terminal output is what can outrun the page; its size is what the queue bound counts.
  size_t bytes = 0;
  if (payload.is_object())
    if (auto it = payload.find("data"); it != payload.end() && it->is_string()) bytes = it->get_ref<const std::string&>().size();
  push(Outgoing{false, 0, true, std::string(event), std::move(payload), bytes});
}

void GtkShell::request_restart() {
  restart_ = true;
  {
    std::lock_guard lk(mu_);
    quit_ = true;
  }
  wake();
}

void GtkShell::on_script_message(const std::string& text) {
  auto parsed = json::parse_bounded(text);
  if (!parsed || !parsed->is_object()) return;
  Json msg = std::move(*parsed);
  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_number_unsigned()) return;
  uint64_t id = id_it->get<uint64_t>();
  std::string cmd;
  if (auto c = msg.find("cmd"); c != msg.end() && c->is_string()) cmd = c->get<std::string>();
  Json args = Json::object();
  if (auto a = msg.find("args"); a != msg.end()) args = std::move(*a);

  Request req(cmd, std::move(args), [this, id](bool ok, Json value) {
    push(Outgoing{true, id, ok, {}, std::move(value)});
  });
  try {
    if (!app_ || !dispatch_command(*app_, std::move(req))) req.reject(command_not_found(cmd));
  } catch (const std::exception& e) {
    req.reject(std::string(e.what()));
  }
}

void GtkShell::cb_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  // Only our own page may call: the relay runs in its top document alone, and that document must be ours.
  if (!self->view_ || !on_origin(webkit_web_view_get_uri(self->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string s = text ? text : "";
  g_free(text);
  self->on_script_message(s);
}

void GtkShell::cb_page_lang(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  if (!self->view_ || !on_origin(webkit_web_view_get_uri(self->view_))) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  self->page_lang_ = text ? text : "";
  g_free(text);
}

// ---- the page's alert, confirm and prompt: dialogs of the window, titled as the program ----

gboolean GtkShell::cb_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (!self->window_) return FALSE;
  DialogLabels labels = dialog_labels(self->page_lang_);
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(self->window_),
                                          GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), self->settings_.title.c_str());
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT) gtk_dialog_add_button(GTK_DIALOG(box), labels.cancel, GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), labels.ok, GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);

  auto* job = new ScriptDialogJob{webkit_script_dialog_ref(dialog)};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    job->entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(job->entry), webkit_script_dialog_prompt_get_default_text(dialog));
    gtk_entry_set_activates_default(GTK_ENTRY(job->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box));
    gtk_box_pack_end(GTK_BOX(area), job->entry, FALSE, FALSE, 0);
    gtk_widget_show(job->entry);
  }
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer j) {
                     answer_script_dialog(*static_cast<ScriptDialogJob*>(j), response == GTK_RESPONSE_OK);
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   job);
  // Closed in any other way (the window going away with it): the page gets the Cancel answer.
  g_signal_connect(box, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer j) {
                     auto* job = static_cast<ScriptDialogJob*>(j);
                     answer_script_dialog(*job, false);
                     webkit_script_dialog_unref(job->dialog);
                     delete job;
                   }),
                   job);
  gtk_widget_show(box);
  return TRUE;
}

// ---- page files, navigation ----

void GtkShell::cb_uri_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = on_origin(uri) ? find_asset(webkit_uri_scheme_request_get_path(request)) : nullptr;
  if (asset) {
    if (auto body = decompress(*asset)) {
      finish_with(request, 200, "OK", std::string(asset->mime).c_str(), std::move(*body));
      return;
    }
  }
  finish_with(request, 404, "Not Found", "text/plain", "");
}

gboolean GtkShell::cb_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (navigation_allowed(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* GtkShell::cb_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void GtkShell::cb_window_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  self->reset_drag();
  self->window_ = nullptr;
  self->view_ = nullptr;
  if (self->in_loop_) gtk_main_quit();
}

// ---- clipboard (main thread: the clipboard commands run inline) ----

Result<std::string> GtkShell::clipboard_read() {
  if (!on_main_thread()) return fail(kClipboardNotAvailable);
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gchar* text = gtk_clipboard_wait_for_text(cb);
  if (!text) return fail(kClipboardNotAvailable);
  std::string out(text);
  g_free(text);
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return fail(kClipboardNotConvertible);
  return out;
}

Result<void> GtkShell::clipboard_write(const std::string& text) {
  if (!on_main_thread())
    return fail("Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
  return {};
}

// ---- file dialogs: asked for from worker threads, shown from the main loop ----

std::optional<std::vector<std::string>> GtkShell::run_dialog(std::shared_ptr<DialogJob> job) {
  if (on_main_thread()) return std::nullopt;  // would wait on ourselves
  job->shell = this;
  auto result = job->done.get_future();
  {
    std::lock_guard lk(mu_);
    if (closed_) return std::nullopt;
    dialogs_.push_back(job);
  }
  wake();
  return result.get();
}

void GtkShell::start_dialogs() {
  std::vector<std::shared_ptr<DialogJob>> jobs;
  {
    std::lock_guard lk(mu_);
    jobs = dialogs_;
  }
  for (auto& job : jobs) {
    if (job->started || job->finished) continue;
    job->started = true;
    if (!window_) {
      finish_dialog(*job, std::nullopt);
      continue;
    }
    job->dialog = gtk_file_chooser_native_new(job->title.c_str(), GTK_WINDOW(window_), job->action, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(job->dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(job->dialog);
    gtk_file_chooser_set_select_multiple(chooser, job->multiple);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (job->action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_current_name(chooser, job->default_name.c_str());
    }
    g_signal_connect(job->dialog, "response", G_CALLBACK(cb_dialog_response), job.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(job->dialog));
  }
}

void GtkShell::cb_dialog_response(GtkNativeDialog* dialog, gint response, gpointer p) {
  auto* job = static_cast<DialogJob*>(p);
  std::optional<std::vector<std::string>> result;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
    g_slist_free_full(files, g_free);
    if (!paths.empty()) result = std::move(paths);
  }
  job->shell->finish_dialog(*job, std::move(result));
}

void GtkShell::finish_dialog(DialogJob& job, std::optional<std::vector<std::string>> result) {
  if (job.finished) return;
  job.finished = true;
  if (job.dialog) {
    g_signal_handlers_disconnect_by_data(job.dialog, &job);
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(job.dialog));
    g_object_unref(job.dialog);
    job.dialog = nullptr;
  }
  std::shared_ptr<DialogJob> keep;  // the job may be freed once the caller has its answer
  {
    std::lock_guard lk(mu_);
    for (auto it = dialogs_.begin(); it != dialogs_.end(); ++it)
      if (it->get() == &job) {
        keep = *it;
        dialogs_.erase(it);
        break;
      }
  }
  job.done.set_value(std::move(result));
}

std::optional<std::vector<std::string>> GtkShell::pick_files(const std::string& title) {
  auto job = std::make_shared<DialogJob>();
  job->action = GTK_FILE_CHOOSER_ACTION_OPEN;
  job->title = title;
  job->multiple = true;
  return run_dialog(std::move(job));
}

std::optional<std::string> GtkShell::pick_folder(const std::string& title) {
  auto job = std::make_shared<DialogJob>();
  job->action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  job->title = title;
  auto r = run_dialog(std::move(job));
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

std::optional<std::string> GtkShell::save_file(const std::string& title, const std::string& default_name) {
  auto job = std::make_shared<DialogJob>();
  job->action = GTK_FILE_CHOOSER_ACTION_SAVE;
  job->title = title;
  job->default_name = default_name;
  auto r = run_dialog(std::move(job));
  if (!r || r->empty()) return std::nullopt;
  return r->front();
}

// ---- files dragged onto the window from outside: page events with local paths ----
// Drags that start inside the page are left to the web view. A file drag from outside is ours alone,
// so the web view neither navigates to the files nor hands them to the page a second time.

void GtkShell::emit_drag(const char* event, const std::vector<std::string>* paths) {
  Json payload = Json::object();
  if (paths) payload["paths"] = *paths;
  emit(event, std::move(payload));
}

void GtkShell::reset_drag() {
  if (drag_.leave_source) g_source_remove(drag_.leave_source);
  if (drag_.ctx) g_object_unref(drag_.ctx);
  drag_ = FileDrag{};
}

gboolean GtkShell::cb_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  FileDrag& d = self->drag_;
  if (ctx != d.ctx) {
    if (gtk_drag_get_source_widget(ctx) == widget) return FALSE;
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    if (!g_list_find(gdk_drag_context_list_targets(ctx), uri_list)) return FALSE;
    self->reset_drag();
    d.ctx = GDK_DRAG_CONTEXT(g_object_ref(ctx));
    gtk_drag_get_data(widget, ctx, uri_list, time);  // drag-enter goes out when the paths arrive
  } else if (d.leave_source) {
    // Back over the window before the leave went out: the drag goes on as before.
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  } else if (d.left) {
    d.left = false;
  } else if (d.entered) {
    self->emit_drag("drag-over", &d.paths);
  }
  gdk_drag_status(ctx, drop_action(ctx), time);
  return TRUE;
}

void GtkShell::cb_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  FileDrag& d = self->drag_;
  if (ctx != d.ctx) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave right before every drop; the leave goes out only when no drop follows.
  if (!d.leave_source) d.leave_source = g_idle_add(cb_drag_leave_idle, self);
}

gboolean GtkShell::cb_drag_leave_idle(gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  FileDrag& d = self->drag_;
  d.leave_source = 0;
  if (d.dropped) return G_SOURCE_REMOVE;
  if (d.entered) self->emit_drag("drag-leave", nullptr);
  if (d.have_paths)
    self->reset_drag();
  else
    d.left = true;  // forget it once its data, still on the way, has arrived
  return G_SOURCE_REMOVE;
}

gboolean GtkShell::cb_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  FileDrag& d = self->drag_;
  if (ctx != d.ctx) return FALSE;
  if (d.leave_source) {
    g_source_remove(d.leave_source);
    d.leave_source = 0;
  }
  d.dropped = true;
  d.drop_time = time;
  if (d.have_paths) {
    self->emit_drag("drag-drop", &d.paths);
    gtk_drag_finish(ctx, !d.paths.empty(), FALSE, time);
    self->reset_drag();
  }
  return TRUE;
}

void GtkShell::cb_drag_data(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint,
                            gpointer p) {
  auto* self = static_cast<GtkShell*>(p);
  FileDrag& d = self->drag_;
  if (ctx != d.ctx) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (d.have_paths) return;
  d.have_paths = true;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        d.paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  if (d.left) {
    self->reset_drag();
  } else if (d.dropped) {
    self->emit_drag("drag-drop", &d.paths);
    gtk_drag_finish(ctx, !d.paths.empty(), FALSE, d.drop_time);
    self->reset_drag();
  } else {
    d.entered = true;
    self->emit_drag("drag-enter", &d.paths);
  }
}

}  // namespace corvane
