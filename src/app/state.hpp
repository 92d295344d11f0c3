// The one shared state: built by setup_app, handed to every handler and task that needs it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/settings.hpp"
#include "core/uuid.hpp"
#include "runtime/runtime.hpp"
#include "ssh/event.hpp"
#include "sync/core.hpp"
#include "sync/settings.hpp"

namespace corvane {

struct UnlockedVault;
struct SshSession;
class TerminalSession;

// Each field but event_tx and next_pty_id sits behind its own mutex, held for short sections only.
struct AppState {
  AppState();
  ~AppState();

  std::mutex vault_mu;
  std::shared_ptr<UnlockedVault> vault;  // empty while locked; never kept outside the lock

  std::mutex ssh_mu;
  std::unordered_map<Uuid, std::shared_ptr<SshSession>> ssh_sessions;

  std::mutex pty_mu;
  std::unordered_map<uint32_t, std::shared_ptr<TerminalSession>> pty_sessions;  // local terminals

  runtime::Channel<SshEvent>::Sender event_tx;

  std::mutex sync_client_mu;
  std::shared_ptr<SyncClient> sync_client;  // present while signed in

  SyncFlight sync_flight;  // the sync run in progress, shared by every caller

  std::mutex sync_settings_mu;
  SyncSettings sync_settings;

  std::mutex ai_config_mu;
  AiConfig ai_config;

  std::mutex proxy_config_mu;
  ProxyConfig proxy_config;

  std::atomic<uint32_t> next_pty_id{1};
};

}  // namespace corvane
