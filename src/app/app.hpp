// The running application: the window host, the worker pool and the shared state.
#pragma once

#include <memory>

#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "sync/endpoint.hpp"

namespace corvane {

struct App {
  explicit App(Shell& s) : shell(s) {}
  ~App() { shutdown(); }

  Shell& shell;
  runtime::WorkerPool pool;
  std::unique_ptr<AppState> state;
  // The built-in sync service; only the test host puts a fake one here, before setup_app.
  SyncEndpoint sync_endpoint;

  // Stops every task and joins every thread, then drops the state.
  void shutdown();
};

// Runs once before the first command: event channel and pump, settings files, state, auto-sync loop.
void setup_app(App& app);

}  // namespace corvane
