/*
 * Handles the account side of cloud sync. Each command reads its arguments in order and stops at
 * the first one req.arg cannot supply. Captcha and e-mail code requests first pass
 * check_sync_endpoint and then use a fresh token-less client. Registration, sign-in, account,
 * device removal and new-device sign-in instead pass a sync_context to the session functions.
 * Failures reach the page as CmdError values built from the returned error.
 */
#include "app/cmd_sync_account.hpp"

#include "app/app.hpp"
#include "app/cmd_sync.hpp"
#include "crypto/keys.hpp"
#include "sync/session.hpp"

namespace corvane {

namespace {

// No report gives JSON null rather than an object of zero counts.
Json merge_report_json(const std::optional<MergeReport>& m) {
  if (!m) return nullptr;
  Json j = Json::object();
  j["applied_remote"] = m->applied_remote;
  j["kept_local"] = m->kept_local;
  j["total"] = m->total;
  j["skipped_remote"] = m->skipped_remote;
  return j;
}

}  // namespace

void cmd_sync_get_captcha(App& app, Request& req) {
  // The endpoint is checked before any client is built, so a bad endpoint is refused without a
  // request.
  if (auto c = check_sync_endpoint(app.sync_endpoint); !c) return req.reject(CmdError::from(std::move(c).error()));
  auto client = new_sync_client(app);
  if (!client) return req.reject(CmdError::from(std::move(client).error()));
  auto cap = fetch_captcha(*client);
  if (!cap) return req.reject(CmdError::from(std::move(cap).error()));
  req.resolve(write_captcha_json(*cap));
}

void cmd_sync_send_code(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto purpose = req.arg<std::string>("purpose");
  if (!purpose) return;
  auto captcha = req.arg<std::string>("captchaId");
  if (!captcha) return;
  auto x = req.arg<int32_t>("x");
  if (!x) return;
  auto y = req.arg<int32_t>("y");
  if (!y) return;
  // The purpose is checked locally, before the endpoint check or any network call, so an unknown
  // purpose sends nothing.
  if (!is_code_purpose(*purpose)) return req.reject(CmdError::make("BAD_REQUEST", "无效的验证码用途"));
  if (auto c = check_sync_endpoint(app.sync_endpoint); !c) return req.reject(CmdError::from(std::move(c).error()));
  auto client = new_sync_client(app);
  if (!client) return req.reject(CmdError::from(std::move(client).error()));
  auto sent = send_email_code(*client, SendCodeRequest{*email, *purpose, *captcha, *x, *y});
  if (!sent) return req.reject(CmdError::from(std::move(sent).error()));
  req.resolve(write_send_code_json(*sent));
}

void cmd_sync_register(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto code = req.arg<std::string>("emailCode");
  if (!code) return;
  auto ctx = sync_context(app);
  auto reg = register_device(ctx, *email, *code);
  if (!reg) return req.reject(CmdError::from(std::move(reg).error()));
  Json j = Json::object();
  j["account"] = write_account_json(reg->account);
  // The recovery code goes back to the page in the reply; recovery_pushed passes on what
  // register_device reports for it.
  j["recovery_code"] = reg->recovery_code;
  j["recovery_pushed"] = reg->recovery_pushed;
  req.resolve(std::move(j));
}

void cmd_sync_login(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto ctx = sync_context(app);
  auto account = login_device(ctx, *email);
  if (!account) return req.reject(CmdError::from(std::move(account).error()));
  req.resolve(write_account_json(*account));
}

void cmd_sync_account(App& app, Request& req) {
  auto ctx = sync_context(app);
  auto account = signed_in_account(ctx);
  if (!account) return req.reject(CmdError::from(std::move(account).error()));
  req.resolve(write_account_json(*account));
}

void cmd_sync_remove_device(App& app, Request& req) {
  auto key = req.arg<std::string>("deviceKey");
  if (!key) return;
  auto ctx = sync_context(app);
  if (auto r = unbind_device(ctx, *key); !r) return req.reject(CmdError::from(std::move(r).error()));
  req.resolve();
}

void cmd_sync_login_new_device(App& app, Request& req) {
  auto email = req.arg<std::string>("email");
  if (!email) return;
  auto code = req.arg<std::string>("emailCode");
  if (!code) return;
  auto master = req.arg<std::string>("masterPassword");
  if (!master) return;
  // syncMode may be null; parse_new_device_mode turns the optional text into a mode, and the reply
  // names the mode actually used.
  auto mode = req.arg<std::optional<std::string>>("syncMode");
  if (!mode) return;
  auto ctx = sync_context(app);
  auto r = sign_in_new_device(ctx, *email, *code, *master, parse_new_device_mode(*mode));
  // The master password is wiped before the result is checked, so it is cleared on failure as well
  // as on success.
  wipe_text(*master);
  if (!r) return req.reject(CmdError::from(std::move(r).error()));
  Json j = Json::object();
  j["account"] = write_account_json(r->account);
  j["sync_mode_used"] = new_device_mode_name(r->mode_used);
  j["merge_report"] = merge_report_json(r->merge_report);
  j["skipped"] = r->skipped;
  // backup_path is null when the result holds no backup, otherwise the path as text.
  j["backup_path"] = r->backup ? Json(r->backup->string()) : Json(nullptr);
  req.resolve(std::move(j));
}

}  // namespace corvane
