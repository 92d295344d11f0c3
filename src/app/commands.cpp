/*
 * Maps each command name the page sends to its handler and decides where it runs. kTable holds one
 * row per command: name, section number, run mode, whether the handler needs AppState, a CODED or
 * PLAIN flag, and the handler. dispatch_command looks a name up with find_command, then either
 * calls the handler on the current thread or moves the request into a task on the app's pool.
 * command_table exposes the rows as a span.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "app/cmd_ai.hpp"
#include "app/cmd_block.hpp"
#include "app/cmd_monitor.hpp"
#include "app/cmd_pty.hpp"
#include "app/cmd_sftp.hpp"
#include "app/cmd_shell.hpp"
#include "app/cmd_ssh.hpp"
#include "app/cmd_sync.hpp"
#include "app/cmd_sync_account.hpp"
#include "app/cmd_sync_recovery.hpp"
#include "app/cmd_update.hpp"
#include "app/cmd_vault.hpp"

namespace corvane {
namespace {

// Short names keep the rows narrow. The second column matches the row's section, from 1 for the
// application shell to 7 for the AI assistant. dispatch_command tests only for Spawned, so Inline
// and Sync rows both run on the calling thread there.
constexpr Mode I = Mode::Inline, S = Mode::Sync, A = Mode::Spawned;
// ST marks handlers that use app.state, as the vault and sync handlers do; vault_exists,
// sync_health, sync_get_captcha and sync_send_code are NS and work from the file path or the
// endpoint alone.
constexpr bool ST = true, NS = false;  // needs AppState or not
// CODED rows, such as vault_has_recovery and sync_settings_set, go with handlers that refuse with
// a coded CmdError, while PLAIN vault handlers refuse with plain text. The array size of 78 equals
// the row count, and a row added without raising it fails to compile.
constexpr bool CODED = true, PLAIN = false;

// Every command the page can call. A null handler means that family is not built yet.
constexpr std::array<CommandInfo, 78> kTable{{
    // Application shell
    {"app_info", 1, I, NS, PLAIN, cmd_app_info},
    {"clipboard_read_text", 1, I, NS, PLAIN, cmd_clipboard_read_text},
    {"clipboard_write_text", 1, I, NS, PLAIN, cmd_clipboard_write_text},
    {"proxy_config_get", 1, S, ST, PLAIN, cmd_proxy_config_get},
    {"proxy_config_set", 1, S, ST, PLAIN, cmd_proxy_config_set},
    {"open_url", 1, A, NS, PLAIN, cmd_open_url},
    {"updater_check", 1, A, NS, PLAIN, cmd_updater_check},
    {"updater_download_install", 1, A, NS, PLAIN, cmd_updater_download_install},
    {"check_update", 1, A, NS, PLAIN, cmd_check_update},
    {"app_relaunch", 1, A, NS, PLAIN, cmd_app_relaunch},
    // Host catalogue and vault
    {"vault_status", 2, I, ST, PLAIN, cmd_vault_status},
    {"vault_exists", 2, S, NS, PLAIN, cmd_vault_exists},
    {"vault_create", 2, S, ST, PLAIN, cmd_vault_create},
    {"vault_unlock", 2, S, ST, PLAIN, cmd_vault_unlock},
    {"vault_lock", 2, S, ST, PLAIN, cmd_vault_lock},
    {"vault_list", 2, S, ST, PLAIN, cmd_vault_list},
    {"vault_outside_changes", 2, S, ST, PLAIN, cmd_vault_outside_changes},
    {"vault_add", 2, S, ST, PLAIN, cmd_vault_add},
    {"vault_update", 2, S, ST, PLAIN, cmd_vault_update},
    {"vault_remove", 2, S, ST, PLAIN, cmd_vault_remove},
    {"vault_entry_move", 2, S, ST, PLAIN, cmd_vault_entry_move},
    {"vault_profile_get", 2, S, ST, PLAIN, cmd_vault_profile_get},
    {"vault_profile_set", 2, S, ST, PLAIN, cmd_vault_profile_set},
    {"vault_has_recovery", 2, S, ST, CODED, cmd_vault_has_recovery},
    // SSH sessions and terminals
    {"pty_resize", 3, I, ST, PLAIN, cmd_pty_resize},
    {"pty_write", 3, S, ST, PLAIN, cmd_pty_write},
    {"pty_kill", 3, S, ST, PLAIN, cmd_pty_kill},
    {"block_list", 3, S, ST, PLAIN, cmd_block_list},
    {"block_search", 3, S, ST, PLAIN, cmd_block_search},
    {"block_current", 3, S, ST, PLAIN, cmd_block_current},
    {"pty_spawn", 3, A, ST, PLAIN, cmd_pty_spawn},
    {"ssh_connect", 3, A, ST, PLAIN, cmd_ssh_connect},
    {"ssh_write", 3, A, ST, PLAIN, cmd_ssh_write},
    {"ssh_resize", 3, A, ST, PLAIN, cmd_ssh_resize},
    {"ssh_close", 3, A, ST, PLAIN, cmd_ssh_close},
    // SFTP file manager
    {"sftp_list", 4, A, ST, PLAIN, cmd_sftp_list},
    {"sftp_stat", 4, A, ST, PLAIN, cmd_sftp_stat},
    {"sftp_mkdir", 4, A, ST, PLAIN, cmd_sftp_mkdir},
    {"sftp_remove", 4, A, ST, PLAIN, cmd_sftp_remove},
    {"sftp_rename", 4, A, ST, PLAIN, cmd_sftp_rename},
    {"sftp_upload", 4, A, ST, PLAIN, cmd_sftp_upload},
    {"sftp_download", 4, A, ST, PLAIN, cmd_sftp_download},
    {"sftp_read_text", 4, A, ST, PLAIN, cmd_sftp_read_text},
    {"sftp_write_text", 4, A, ST, PLAIN, cmd_sftp_write_text},
    {"sftp_upload_paths", 4, A, ST, PLAIN, cmd_sftp_upload_paths},
    {"sftp_upload_bytes", 4, A, ST, PLAIN, cmd_sftp_upload_bytes},
    {"sftp_download_dir", 4, A, ST, PLAIN, cmd_sftp_download_dir},
    {"sftp_download_tar", 4, A, ST, PLAIN, cmd_sftp_download_tar},
    {"sftp_upload_folder", 4, A, ST, PLAIN, cmd_sftp_upload_folder},
    {"sftp_remove_dir_recursive", 4, A, ST, PLAIN, cmd_sftp_remove_dir_recursive},
    // Server monitor
    {"ssh_monitor_start", 5, A, ST, PLAIN, cmd_ssh_monitor_start},
    {"ssh_monitor_stop", 5, A, ST, PLAIN, cmd_ssh_monitor_stop},
    {"ssh_monitor_processes", 5, A, ST, PLAIN, cmd_ssh_monitor_processes},
    {"ssh_monitor_connections", 5, A, ST, PLAIN, cmd_ssh_monitor_connections},
    {"ssh_monitor_disk_detail", 5, A, ST, PLAIN, cmd_ssh_monitor_disk_detail},
    {"ssh_process_path", 5, A, ST, PLAIN, cmd_ssh_process_path},
    {"ssh_kill_process", 5, A, ST, PLAIN, cmd_ssh_kill_process},
    // Cloud sync
    {"sync_logout", 6, S, ST, PLAIN, cmd_sync_logout},
    {"sync_settings_get", 6, S, ST, PLAIN, cmd_sync_settings_get},
    {"sync_settings_set", 6, S, ST, CODED, cmd_sync_settings_set},
    {"sync_health", 6, A, NS, PLAIN, cmd_sync_health},
    {"sync_get_captcha", 6, A, NS, CODED, cmd_sync_get_captcha},
    {"sync_send_code", 6, A, NS, CODED, cmd_sync_send_code},
    {"sync_register", 6, A, ST, CODED, cmd_sync_register},
    {"sync_login", 6, A, ST, CODED, cmd_sync_login},
    {"sync_login_new_device", 6, A, ST, CODED, cmd_sync_login_new_device},
    {"sync_account", 6, A, ST, CODED, cmd_sync_account},
    {"sync_now", 6, A, ST, CODED, cmd_sync_now},
    {"sync_remove_device", 6, A, ST, CODED, cmd_sync_remove_device},
    {"sync_reset_recovery_code", 6, A, ST, CODED, cmd_sync_reset_recovery_code},
    {"vault_recovery_start", 6, A, ST, CODED, cmd_vault_recovery_start},
    {"vault_reset_start", 6, A, ST, CODED, cmd_vault_reset_start},
    // AI assistant
    {"ai_config_get", 7, S, ST, PLAIN, cmd_ai_config_get},
    {"ai_config_set", 7, S, ST, PLAIN, cmd_ai_config_set},
    {"ai_status", 7, S, ST, PLAIN, cmd_ai_status},
    {"ai_complete", 7, A, ST, PLAIN, cmd_ai_complete},
    {"ai_explain", 7, A, ST, PLAIN, cmd_ai_explain},
    {"ai_test_connection", 7, A, ST, PLAIN, cmd_ai_test_connection},
}};

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const CommandInfo> command_table() { return kTable; }

const CommandInfo* find_command(std::string_view name) {
  // A linear scan of the 78 rows that stops at the first match, so a duplicated name would leave
  // its later row unreachable.
  auto it = std::find_if(kTable.begin(), kTable.end(), [&](const CommandInfo& c) { return c.name == name; });
  return it == kTable.end() ? nullptr : &*it;
}

bool dispatch_command(App& app, Request&& req) {
  const CommandInfo* cmd = find_command(req.name());
  // false tells the caller the command was not handled; unknown names and rows with a null handler
  // are treated alike.
  if (!cmd || !cmd->handler) return false;
  if (cmd->mode != Mode::Spawned) {
    // Inline and Sync handlers finish before dispatch returns, and the request stays owned by the
    // caller.
    cmd->handler(app, req);
    return true;
  }
  Handler h = cmd->handler;
  // The request is moved into the task so it outlives this call, while app is captured by
  // reference and must outlive every pool task. The pool's stop_token is ignored; handlers that
  // need one call app.pool.stop_token() themselves. true is returned before the handler has run.
  app.pool.spawn([&app, h, r = std::move(req)](std::stop_token) mutable { h(app, r); });
  return true;
}

}  // namespace corvane
