// The running application: the window host, the worker pool and the shared state.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/shell.hpp"
#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "sync/endpoint.hpp"
#include "update/build_settings.hpp"
#include "update/updater.hpp"

namespace corvane {

struct App {
  explicit App(Shell& s) : shell(s) {}
  ~App() { shutdown(); }

  Shell& shell;
  runtime::WorkerPool pool;
  std::unique_ptr<AppState> state;
  // The built-in sync service; only the test host puts a fake one here, before setup_app.
  SyncEndpoint sync_endpoint;
  // The key updates must be signed with and the file an update replaces (empty: this executable). The
  // updater's manifest and the service's update check live on sync_endpoint's service and trust its CAs.
  std::string update_public_key = update::built_in_public_key();
  std::filesystem::path update_target;
  std::chrono::milliseconds update_idle_limit = update::kDownloadIdleLimit;  // shorter only in tests

  // Stops every task and joins every thread, then drops the state. A task that ignores its stop token
  // must not keep the program alive: past `bound` the process ends (`when_stuck` runs first, e.g. to
  // carry out a requested restart) with status 1.
  void shutdown(std::chrono::milliseconds bound = kShutdownBound, std::function<void()> when_stuck = {});
  static constexpr std::chrono::milliseconds kShutdownBound{5000};
};

// Runs once before the first command: event channel and pump, settings files, state, auto-sync loop.
void setup_app(App& app);

}  // namespace corvane
