// What the backend needs of the window host: events to the page, clipboard, URLs, dialogs, restart.
// Two implementations: the GTK/WebKit window and the loopback test host.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"

namespace corvane {

class Shell {
 public:
  virtual ~Shell() = default;

  // Thread-safe; delivered to the page in order, from the main loop.
  virtual void emit(std::string_view event, Json payload) = 0;
  // Marks the program for restart and ends the event loop.
  virtual void request_restart() = 0;

  // Clipboard texts; error texts are the ones the page shows.
  virtual Result<std::string> clipboard_read() = 0;
  virtual Result<void> clipboard_write(const std::string& text) = 0;

  // Hands a URL or path to the system's default handler; the error is the facility's own text.
  virtual Result<void> open_url(const std::string& url);

  // Native file dialogs; called from worker threads, they wait for the user. Empty = cancelled.
  virtual std::optional<std::vector<std::string>> pick_files(const std::string& title) = 0;
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> save_file(const std::string& title, const std::string& default_name) = 0;
};

}  // namespace corvane
