/*
 * Decides whether session commands are refused. Sessions count as frozen only while the vault is
 * locked and a vault.json settings file exists; each action then gets its own refusal text.
 */
#include "app/frozen.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "platform/paths.hpp"

namespace corvane {

bool is_session_frozen(App& app) {
  {
    // The lock covers only the vault check; the file lookup runs after it is released.
    std::lock_guard lk(app.state->vault_mu);
    if (app.state->vault) return false;
  }
  std::error_code ec;
  // The error_code overload returns false on a filesystem error, so a failed lookup counts as not
  // frozen.
  return std::filesystem::exists(platform::settings_file("vault.json"), ec);
}

std::optional<std::string> frozen_refusal(App& app, FrozenAction action) {
  if (!is_session_frozen(app)) return std::nullopt;
  switch (action) {
    case FrozenAction::PtySpawn:
      return "Vault 已锁定，会话已冻结；解锁后可新开本地终端";
    case FrozenAction::Write:
      return "Vault 已锁定，会话已冻结；解锁后可继续操作";
    case FrozenAction::Close:
      return "Vault 已锁定，会话已被冻结，无法关闭；请先解锁";
    case FrozenAction::MonitorStart:
      return "Vault 已锁定，监控不可用；解锁后可继续操作";
    case FrozenAction::Monitor:
      return "Vault 已锁定";
    case FrozenAction::Sftp:
      return "Vault 已锁定，文件管理不可用；请先解锁";
  }
  return std::nullopt;
}

}  // namespace corvane
