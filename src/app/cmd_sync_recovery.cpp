/*
 * Turns three recovery commands into calls on the sync recovery flow: a new recovery code for the
 * signed-in account, a new master password set through the recovery code, and a reset of the cloud
 * vault. Each builds a sync_context and answers with JSON built from the flow's result, or with a
 * CmdError.
 */
#include "app/cmd_sync_recovery.hpp"

#include "app/app.hpp"
#include "app/cmd_sync.hpp"
#include "crypto/keys.hpp"
#include "sync/recovery_flow.hpp"

namespace corvane {

void cmd_sync_reset_recovery_code(App& app, Request& req) {
  auto ctx = sync_context(app);
  auto r = reset_recovery_code(ctx);
  if (!r) return req.reject(CmdError::from(std::move(r).error()));
  Json j = Json::object();
  j["recovery_code"] = r->recovery_code;
  j["pushed"] = r->pushed;
  req.resolve(std::move(j));
}

void cmd_vault_recovery_start(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto code = req.arg<std::string>("emailCode");
  if (!code) return;
  auto recovery = req.arg<std::string>("recoveryCode");
  if (!recovery) return;
  auto master = req.arg<std::string>("newMaster");
  if (!master) return;
  auto ctx = sync_context(app);
  auto r = recover_master_password(ctx, *email, *code, *recovery, *master);
  // Both secrets are wiped before the result is examined, so failure paths clear them too; email
  // in the reply is echoed from the argument, not from the result.
  wipe_text(*master);
  wipe_text(*recovery);
  if (!r) return req.reject(CmdError::from(std::move(r).error()));
  Json j = Json::object();
  j["email"] = *email;
  j["logged_in"] = r->logged_in;
  j["backup_path"] = r->backup ? Json(r->backup->string()) : Json(nullptr);
  req.resolve(std::move(j));
}

void cmd_vault_reset_start(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto code = req.arg<std::string>("emailCode");
  if (!code) return;
  auto master = req.arg<std::string>("newMaster");
  if (!master) return;
  auto ctx = sync_context(app);
  auto r = reset_cloud_vault(ctx, *email, *code, *master);
  wipe_text(*master);
  if (!r) return req.reject(CmdError::from(std::move(r).error()));
  Json j = Json::object();
  j["email"] = *email;
  j["recovery_code"] = r->recovery_code;
  j["logged_in"] = r->logged_in;
  j["backup_path"] = r->backup ? Json(r->backup->string()) : Json(nullptr);
  // note is null when the flow returns none.
  j["note"] = r->note ? Json(*r->note) : Json(nullptr);
  req.resolve(std::move(j));
}

}  // namespace corvane
