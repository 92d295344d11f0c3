// The product's window host: one GTK 3 window with a WebKitGTK web view showing the embedded page
// on corvane://localhost/, the page bridge (invoke/listen), clipboard, file dialogs, file drops and restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace corvane {

struct App;

// What the window is built from; fixed at build time.
struct WindowSettings {
  std::string identifier;  // names the web data folder
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::string page;  // start document under the page origin
};

WindowSettings default_window_settings();

class GtkShell final : public Shell {
 public:
  // gtk_init must have succeeded; construct on the main thread.
  explicit GtkShell(WindowSettings settings);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Builds the window and its web view and starts loading the page. Requests from the page are
  // dispatched to `app` once the loop runs.
  Result<void> open(App& app);
  // Runs the GTK loop until the window is closed or a restart is requested.
  void run();
  // After the loop: no more dialogs or page deliveries; waiting dialog calls return cancelled.
  void close();
  // Destroys the window and the web view (their web processes end with them).
  void destroy_window();
  bool restart_requested() const { return restart_.load(); }

  void emit(std::string_view event, Json payload) override;
  void request_restart() override;
  Result<std::string> clipboard_read() override;
  Result<void> clipboard_write(const std::string& text) override;
  std::optional<std::vector<std::string>> pick_files(const std::string& title) override;
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const std::string& title, const std::string& default_name) override;

  struct DialogJob;

 private:
  struct Outgoing {
    bool is_reply;
    uint64_t id;
    bool ok;
    std::string event;
    Json value;
    size_t bytes = 0;  // an event's share of the queue bound
    std::string text;  // the item as the page gets it, written by the thread that queued it
  };

  // A file drag from outside the window, from its first motion to its drop or leave.
  struct FileDrag {
    GdkDragContext* ctx = nullptr;  // referenced while the drag lasts
    bool have_paths = false;
    bool entered = false;
    bool dropped = false;
    bool left = false;
    guint drop_time = 0;
    guint leave_source = 0;
    std::vector<std::string> paths;
  };

  void push(Outgoing item);
  bool events_held() const;  // mu_ held: the next flush keeps the queued events back
  void wake();  // any thread
  static gboolean on_wake(gpointer self);
  void flush_outgoing(bool all = false);
  void send_batch(std::vector<Outgoing> items, bool events);
  static void cb_events_taken(GObject* view, GAsyncResult* result, gpointer self);
  static gboolean cb_poll_backlog(gpointer self);
  void start_dialogs();
  std::optional<std::vector<std::string>> run_dialog(std::shared_ptr<DialogJob> job);
  void finish_dialog(DialogJob& job, std::optional<std::vector<std::string>> result);

  void on_script_message(const std::string& text);
  void emit_drag(const char* event, const std::vector<std::string>* paths);
  void reset_drag();
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // GTK and WebKit callbacks.
  static void cb_uri_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean cb_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* cb_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void cb_script_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static void cb_page_lang(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  static gboolean cb_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static void cb_window_destroy(GtkWidget*, gpointer self);
  static gboolean cb_drag_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void cb_drag_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean cb_drag_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint time, gpointer self);
  static void cb_drag_data(GtkWidget*, GdkDragContext*, gint x, gint y, GtkSelectionData*, guint info, guint time,
                           gpointer self);
  static gboolean cb_drag_leave_idle(gpointer self);
  static gboolean cb_quit_anyway(gpointer self);
  void quit_when_delivered();
  static void cb_dialog_response(GtkNativeDialog*, gint response, gpointer job);

  WindowSettings settings_;
  App* app_ = nullptr;
  std::thread::id main_thread_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool in_loop_ = false;
  FileDrag drag_;
  std::string page_lang_;  // main thread only: the page document's language, for the buttons of its dialogs

  std::mutex mu_;  // guards everything below
  std::vector<Outgoing> outgoing_;
  std::vector<std::shared_ptr<DialogJob>> dialogs_;
  guint wake_source_ = 0;
  bool quit_ = false;
  bool closed_ = false;
  // Flow control towards the page: a few batches of events at a time, none while the page reports more
  // unshown output than it should hold, and emitting threads wait while the queue is full.
  size_t queued_event_bytes_ = 0;
  size_t queued_replies_ = 0;
  int events_in_flight_ = 0;
  bool page_busy_ = false;
  std::condition_variable room_;
  GCancellable* cancel_ = g_cancellable_new();
  guint poll_source_ = 0;         // main thread only
  guint quit_source_ = 0;         // main thread only: the bound on a restart's wait for the page to take its events
  bool backlog_polling_ = false;  // main thread only: a poll of the page's backlog is under way
  std::atomic<bool> restart_{false};
};

}  // namespace corvane
