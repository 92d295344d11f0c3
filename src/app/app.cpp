#include "app/app.hpp"

#include "ai/config.hpp"
#include "app/event_pump.hpp"
#include "core/proxy.hpp"
#include "sync/settings.hpp"

namespace corvane {

void setup_app(App& app) {
  auto [tx, rx] = runtime::Channel<SshEvent>::make(256);
  spawn_ssh_event_pump(app, std::move(rx));

  auto state = std::make_unique<AppState>();
  state->sync_settings = load_sync_settings();
  state->ai_config = load_ai_config();
  state->proxy_config = load_proxy_config();
  state->event_tx = std::move(tx);
  app.state = std::move(state);
}

void App::shutdown() {
  pool.stop();
  state.reset();
}

}  // namespace corvane
