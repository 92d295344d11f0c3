// The sync service's account requests: slide captcha and e-mail codes, registration and sign-in, the
// account with its devices, and the recovery requests that work with a token issued for an e-mail code
// instead of a session. Every service text is carried as data; nothing here interprets it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "sync/client.hpp"
#include "sync/core.hpp"

namespace corvane {

struct CaptchaResponse {
  std::string captcha_id;
  std::string master_image;
  std::string tile_image;
  int32_t tile_x = 0;
  int32_t tile_y = 0;
  int32_t tile_width = 0;
  int32_t tile_height = 0;
};
nlohmann::ordered_json write_captcha_json(const CaptchaResponse& c);

struct SendCodeRequest {
  std::string email;
  std::string purpose;  // "register" or "recover"
  std::string captcha_id;
  int32_t x = 0;
  int32_t y = 0;
};
struct SendCodeResponse {
  uint64_t expires_in = 0;
  std::optional<std::string> dev_code;
};
nlohmann::ordered_json write_send_code_json(const SendCodeResponse& r);
bool is_code_purpose(std::string_view purpose);

struct DeviceInfo {
  std::string device_key;
  std::string device_name;
  std::string last_seen_at;
  bool current = false;
  bool operator==(const DeviceInfo&) const = default;
};
struct AuthResponse {
  std::string token;
  uint32_t device_count = 0;
  std::vector<DeviceInfo> devices;
};
struct AccountInfo {
  std::string email;
  uint32_t device_count = 0;
  std::vector<DeviceInfo> devices;
};
// The account as the page gets it.
struct AccountView {
  std::string email;
  uint32_t device_count = 0;
  std::vector<DeviceInfo> devices;
};
AccountView account_from_auth(std::string email, AuthResponse auth);
nlohmann::ordered_json write_account_json(const AccountView& a);

// Readers of whole reply bodies; the error is the reader's text with its position.
Result<CaptchaResponse> read_captcha_response(const std::string& body);
Result<SendCodeResponse> read_send_code_response(const std::string& body);
Result<AuthResponse> read_auth_response(const std::string& body);
Result<AccountInfo> read_account_info(const std::string& body);

// GET /api/auth/captcha: "获取滑块验证码失败", "解析验证码响应失败".
Result<CaptchaResponse> fetch_captcha(const SyncClient& c);
// POST /api/auth/code/send: "请求 /api/auth/code/send 失败", "解析响应失败".
Result<SendCodeResponse> send_email_code(const SyncClient& c, const SendCodeRequest& req);

// What a device sends to register or sign in; the credential is the vault's verifier.
struct DeviceCredential {
  std::string email;
  std::string verifier;
  std::string device_name;
  std::string device_key;
  std::string fingerprint;
};
// POST /api/auth/register and /api/auth/login: "请求 {path} 失败", "解析响应失败", "服务端返回的令牌无效". On success the client
// holds the reply's token and the fingerprint sent; on failure it is left as it was.
Result<AuthResponse> register_account(SyncClient& c, const DeviceCredential& cred, const std::string& email_code);
Result<AuthResponse> login(SyncClient& c, const DeviceCredential& cred);

// GET /api/me: "请求账号信息失败", "解析账号信息失败".
Result<AccountInfo> fetch_account(const SyncClient& c);
// DELETE /api/devices/{key}, the key percent-encoded: "解绑设备 {key} 失败".
Result<void> remove_device(const SyncClient& c, const std::string& device_key);

// POST /api/auth/recover/verify: the service's spelling of the address; the client then holds the
// recovery token (on failure it keeps what it had). "请求 /api/auth/recover/verify 失败", "解析响应失败".
Result<std::string> recover_verify(SyncClient& c, const std::string& email, const std::string& code);
// The four recovery-token requests; none sends the device fingerprint. Without a token they fail with
// not_logged_in_error() before anything is sent.
// GET /api/recover/vault: none when there is no cloud copy. "找回：拉取云端数据失败", "解析云端数据失败", and
// "CLOCK_SKEW" (check_service_clock) on any reply whose Date is off.
Result<std::optional<PullResponse>> recover_pull(const SyncClient& c);
// PUT /api/recover/vault: "找回：上传新数据失败". `answered`, when given, tells whether the service answered
// at all: a push that got no answer may have been stored all the same.
Result<void> recover_push(const SyncClient& c, const std::string& vault_text, uint64_t updated_at,
                          bool* answered = nullptr);
// PUT /api/recover/verifier: "找回：更新登录凭证失败".
Result<void> recover_set_verifier(const SyncClient& c, const std::string& verifier);
// DELETE /api/recover/vault: "找回：删除云端数据失败".
Result<void> recover_delete(const SyncClient& c);

}  // namespace corvane
