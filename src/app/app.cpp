#include "app/app.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "ai/config.hpp"
#include "app/cmd_sync.hpp"
#include "app/event_pump.hpp"
#include "core/proxy.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "sync/auto_sync.hpp"
#include "sync/session.hpp"
#include "sync/settings.hpp"
#include "update/install.hpp"

namespace corvane {

void setup_app(App& app) {
  // An update that was cut short (the process killed mid-download) leaves its temporary file behind.
  if (!app.update_target.empty()) update::remove_stale_staged_files(app.update_target);
  // So does a settings save cut off before its rename (a sync.json temp would keep a signed-out token).
  // Another window's save under way holds its temp locked and is left alone.
  platform::remove_left_temps(platform::settings_dir());
  remove_left_staged_vaults(platform::settings_dir());

  auto [tx, rx] = runtime::Channel<SshEvent>::make(256);
  spawn_ssh_event_pump(app, std::move(rx));

  auto state = std::make_unique<AppState>();
  state->sync_settings = load_sync_settings();
  state->ai_config = load_ai_config();
  state->proxy_config = load_proxy_config();
  state->event_tx = std::move(tx);
  if (state->sync_settings.signed_in()) {
    if (auto c = new_sync_client(app)) {
      const auto& fp = state->sync_settings.fingerprint;
      state->sync_client = std::make_shared<SyncClient>(
          c->with_token(state->sync_settings.token).with_fingerprint(fp.empty() ? std::nullopt : std::optional(fp)));
    }
  }
  app.state = std::move(state);

  app.pool.spawn([&app](std::stop_token st) {
    AutoSync loop([&app]() -> std::optional<SyncContext> {
      if (!app.state) return std::nullopt;
      return sync_context(app);
    }, [&app](std::string_view event, Json payload) { app.shell.emit(event, std::move(payload)); });
    loop.run(st);
  });
}

void App::shutdown(std::chrono::milliseconds bound, std::function<void()> when_stuck) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, bound, [&] { return done; })) return;
    std::fputs("Corvane: shutdown did not finish in time; exiting\n", stderr);
    if (when_stuck) when_stuck();
    std::_Exit(1);
  });
  pool.stop();
  state.reset();
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
}

}  // namespace corvane
