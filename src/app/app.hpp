// The running application: the window host, the worker pool and the shared state.
#pragma once

#include <memory>

#include "app/state.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "update/service_check.hpp"
#include "update/updater.hpp"

namespace corvane {

struct App {
  explicit App(Shell& s) : shell(s) {}
  ~App() { shutdown(); }

  Shell& shell;
  runtime::WorkerPool pool;
  std::unique_ptr<AppState> state;
  // Where the updater and the service's update check go. Empty until set: the program sets the built-in
  // values, the test host its loopback fakes, so no test reaches a real service.
  update::UpdaterSettings updater;
  update::ServiceCheckSettings service_check;

  // Stops every task and joins every thread, then drops the state.
  void shutdown();
};

// Runs once before the first command: event channel and pump, settings files, state, auto-sync loop.
void setup_app(App& app);

}  // namespace corvane
