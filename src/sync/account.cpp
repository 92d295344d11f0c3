/*
 * Covers the account side of the sync service: the captcha and email-code steps, registration and
 * sign-in, account and device queries, device removal and the recovery flow. Each call sends one
 * request through SyncClient, checks its status with check_sync_response and parses the body with
 * the field-spec JSON reader. Parse errors get a context message added. Sign-in (register_account,
 * login) and recover_verify replace the caller's client with a copy that carries the returned
 * token. Calls that use Auth::Token only work after one of them has succeeded.
 */
#include "sync/account.hpp"

#include "base/time.hpp"
#include "json/reader.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

namespace {

using json::Deserializer;
using json::FieldSpec;
using json::Res;
using json::store;

Res<int32_t> read_i32(Deserializer& d) {
  // The value is range-checked as signed, so anything outside int32 is an error rather than
  // wrapping.
  auto v = d.read_signed(INT32_MIN, INT32_MAX, "i32");
  if (!v) return std::unexpected(std::move(v).error());
  return static_cast<int32_t>(*v);
}

Res<DeviceInfo> read_device(Deserializer& d) {
  // A field's position here is the index `i` that the callback receives, so the switch cases must
  // keep this order. Only "current" has an absent-field rule given.
  static constexpr FieldSpec kFields[] = {
      {"device_key"}, {"device_name"}, {"last_seen_at"}, {"current", json::Absent::Default}};
  DeviceInfo dev;
  auto r = json::read_record(d, "struct DeviceInfo", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return store(dev.device_key, v.read_string());
      case 1: return store(dev.device_name, v.read_string());
      case 2: return store(dev.last_seen_at, v.read_string());
      default: return store(dev.current, v.read_bool());
    }
  });
  if (!r) return std::unexpected(std::move(r).error());
  return dev;
}

Res<std::vector<DeviceInfo>> read_devices(Deserializer& d) {
  return json::read_vec<DeviceInfo>(d, [](Deserializer& e) { return read_device(e); });
}

template <class F>
auto parse_body(const std::string& body, F&& read) -> Result<typename std::invoke_result_t<F&, Deserializer&>::value_type> {
  auto r = json::parse_text(body, read);
  if (!r) return fail(r.error().text());
  return std::move(*r);
}

// A request whose 2xx answer carries nothing we read.
Result<void> send_and_check(const SyncClient& c, std::string_view method, std::string_view path, const Json* body,
                            std::string_view context) {
  // These calls use Auth::Token, so the client must already hold a token.
  auto r = c.request(method, path, body, SyncClient::Auth::Token, SyncClient::Fp::No, context);
  if (!r) return std::unexpected(std::move(r).error());
  return check_sync_response(*r);
}

Json credential_body(const DeviceCredential& cred) {
  Json j = Json::object();
  j["email"] = cred.email;
  j["verifier"] = cred.verifier;
  j["device"] = cred.device_name;
  j["device_key"] = cred.device_key;
  j["fingerprint"] = cred.fingerprint;
  return j;
}

Result<AuthResponse> authenticate(SyncClient& c, std::string_view path, const Json& body, const std::string& fp) {
  // Sent with Auth::None, because this call is what obtains the token.
  auto r = c.request("POST", path, &body, SyncClient::Auth::None, SyncClient::Fp::No, "请求 " + std::string(path) + " 失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto ok = check_sync_response(*r); !ok) return std::unexpected(std::move(ok).error());
  auto auth = read_auth_response(r->body);
  if (!auth) return std::unexpected(std::move(auth).error().context("解析响应失败"));
  // The token is validated before it is stored, and `c` is replaced only on full success. Any
  // failure leaves the caller's client as it was.
  if (!valid_sync_token(auth->token)) return std::unexpected(invalid_token_error());
  // The device fingerprint from the credential goes onto the client together with the token.
  c = c.with_token(auth->token).with_fingerprint(fp);
  return auth;
}

}  // namespace

// ---- records ----

Json write_captcha_json(const CaptchaResponse& c) {
  Json j = Json::object();
  j["captcha_id"] = c.captcha_id;
  j["master_image"] = c.master_image;
  j["tile_image"] = c.tile_image;
  j["tile_x"] = c.tile_x;
  j["tile_y"] = c.tile_y;
  j["tile_width"] = c.tile_width;
  j["tile_height"] = c.tile_height;
  return j;
}

Json write_send_code_json(const SendCodeResponse& r) {
  Json j = Json::object();
  j["expires_in"] = r.expires_in;
  // A missing dev_code is written as JSON null rather than left out.
  j["dev_code"] = r.dev_code ? Json(*r.dev_code) : Json(nullptr);
  return j;
}

// Only "register" and "recover" are accepted, and the match is case-sensitive.
bool is_code_purpose(std::string_view purpose) { return purpose == "register" || purpose == "recover"; }

AccountView account_from_auth(std::string email, AuthResponse auth) {
  return AccountView{std::move(email), auth.device_count, std::move(auth.devices)};
}

Json write_account_json(const AccountView& a) {
  Json devices = Json::array();
  for (const auto& d : a.devices) {
    Json o = Json::object();
    o["device_key"] = d.device_key;
    o["device_name"] = d.device_name;
    o["last_seen_at"] = d.last_seen_at;
    o["current"] = d.current;
    devices.push_back(std::move(o));
  }
  Json j = Json::object();
  j["email"] = a.email;
  j["device_count"] = a.device_count;
  j["devices"] = std::move(devices);
  return j;
}

Result<CaptchaResponse> read_captcha_response(const std::string& body) {
  // The tile position and size may be absent and then take their default. The id and both images
  // have no absent-field rule given.
  static constexpr FieldSpec kFields[] = {{"captcha_id"},
                                          {"master_image"},
                                          {"tile_image"},
                                          {"tile_x", json::Absent::Default},
                                          {"tile_y", json::Absent::Default},
                                          {"tile_width", json::Absent::Default},
                                          {"tile_height", json::Absent::Default}};
  return parse_body(body, [](Deserializer& d) -> Res<CaptchaResponse> {
    CaptchaResponse c;
    auto r = json::read_record(d, "struct CaptchaResponse", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      switch (i) {
        case 0: return store(c.captcha_id, v.read_string());
        case 1: return store(c.master_image, v.read_string());
        case 2: return store(c.tile_image, v.read_string());
        case 3: return store(c.tile_x, read_i32(v));
        case 4: return store(c.tile_y, read_i32(v));
        case 5: return store(c.tile_width, read_i32(v));
        default: return store(c.tile_height, read_i32(v));
      }
    });
    if (!r) return std::unexpected(std::move(r).error());
    return c;
  });
}

Result<SendCodeResponse> read_send_code_response(const std::string& body) {
  // A missing dev_code leaves the optional empty. The expiry accepts the full u64 range.
  static constexpr FieldSpec kFields[] = {{"expires_in", json::Absent::Default}, {"dev_code", json::Absent::None}};
  return parse_body(body, [](Deserializer& d) -> Res<SendCodeResponse> {
    SendCodeResponse s;
    auto r = json::read_record(d, "struct SendCodeResponse", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      if (i == 0) return store(s.expires_in, v.read_unsigned(UINT64_MAX, "u64"));
      return store(s.dev_code, json::read_optional_string(v));
    });
    if (!r) return std::unexpected(std::move(r).error());
    return s;
  });
}

Result<AuthResponse> read_auth_response(const std::string& body) {
  static constexpr FieldSpec kFields[] = {
      {"token"}, {"device_count", json::Absent::Default}, {"devices", json::Absent::Default}};
  return parse_body(body, [](Deserializer& d) -> Res<AuthResponse> {
    AuthResponse a;
    auto r = json::read_record(d, "struct AuthResponse", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      if (i == 0) return store(a.token, v.read_string());
      // The count must fit u32, or the parse fails.
      if (i == 1) return store(a.device_count, v.read_unsigned(UINT32_MAX, "u32"));
      return store(a.devices, read_devices(v));
    });
    if (!r) return std::unexpected(std::move(r).error());
    return a;
  });
}

Result<AccountInfo> read_account_info(const std::string& body) {
  static constexpr FieldSpec kFields[] = {
      {"email"}, {"device_count", json::Absent::Default}, {"devices", json::Absent::Default}};
  return parse_body(body, [](Deserializer& d) -> Res<AccountInfo> {
    AccountInfo a;
    auto r = json::read_record(d, "struct AccountInfo", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      if (i == 0) return store(a.email, v.read_string());
      if (i == 1) return store(a.device_count, v.read_unsigned(UINT32_MAX, "u32"));
      return store(a.devices, read_devices(v));
    });
    if (!r) return std::unexpected(std::move(r).error());
    return a;
  });
}

// ---- captcha and codes ----

Result<CaptchaResponse> fetch_captcha(const SyncClient& c) {
  auto r = c.request("GET", "/api/auth/captcha", nullptr, SyncClient::Auth::None, SyncClient::Fp::No, "获取滑块验证码失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto ok = check_sync_response(*r); !ok) return std::unexpected(std::move(ok).error());
  auto cap = read_captcha_response(r->body);
  if (!cap) return std::unexpected(std::move(cap).error().context("解析验证码响应失败"));
  return cap;
}

Result<SendCodeResponse> send_email_code(const SyncClient& c, const SendCodeRequest& req) {
  Json body = Json::object();
  body["email"] = req.email;
  body["purpose"] = req.purpose;
  body["captcha_id"] = req.captcha_id;
  body["x"] = req.x;
  body["y"] = req.y;
  auto r = c.request("POST", "/api/auth/code/send", &body, SyncClient::Auth::None, SyncClient::Fp::No,
                     "请求 /api/auth/code/send 失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto ok = check_sync_response(*r); !ok) return std::unexpected(std::move(ok).error());
  auto s = read_send_code_response(r->body);
  if (!s) return std::unexpected(std::move(s).error().context("解析响应失败"));
  return s;
}

// ---- registration and sign-in ----

Result<AuthResponse> register_account(SyncClient& c, const DeviceCredential& cred, const std::string& email_code) {
  Json body = credential_body(cred);
  body["email_code"] = email_code;
  return authenticate(c, "/api/auth/register", body, cred.fingerprint);
}

Result<AuthResponse> login(SyncClient& c, const DeviceCredential& cred) {
  return authenticate(c, "/api/auth/login", credential_body(cred), cred.fingerprint);
}

// ---- account and devices ----

Result<AccountInfo> fetch_account(const SyncClient& c) {
  auto r = c.request("GET", "/api/me", nullptr, SyncClient::Auth::Token, SyncClient::Fp::No, "请求账号信息失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto ok = check_sync_response(*r); !ok) return std::unexpected(std::move(ok).error());
  auto a = read_account_info(r->body);
  if (!a) return std::unexpected(std::move(a).error().context("解析账号信息失败"));
  return a;
}

Result<void> remove_device(const SyncClient& c, const std::string& device_key) {
  // Encoded so that a key cannot reach another path or carry a query.
  return send_and_check(c, "DELETE", "/api/devices/" + http::percent_encode(device_key), nullptr,
                        "解绑设备 " + device_key + " 失败");
}

// ---- recovery ----

Result<std::string> recover_verify(SyncClient& c, const std::string& email, const std::string& code) {
  Json body = Json::object();
  body["email"] = email;
  body["code"] = code;
  auto r = c.request("POST", "/api/auth/recover/verify", &body, SyncClient::Auth::None, SyncClient::Fp::No,
                     "请求 /api/auth/recover/verify 失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto ok = check_sync_response(*r); !ok) return std::unexpected(std::move(ok).error());
  // Both fields have no absent-field rule given.
  static constexpr FieldSpec kFields[] = {{"token"}, {"email"}};
  struct Reply {
    std::string token, email;
  };
  auto rep = parse_body(r->body, [](Deserializer& d) -> Res<Reply> {
    Reply x;
    auto rr = json::read_record(d, "struct RecoverVerifyResponse", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      return i == 0 ? store(x.token, v.read_string()) : store(x.email, v.read_string());
    });
    if (!rr) return std::unexpected(std::move(rr).error());
    return x;
  });
  if (!rep) return std::unexpected(std::move(rep).error().context("解析响应失败"));
  if (!valid_sync_token(rep->token)) return std::unexpected(invalid_token_error());
  // Unlike authenticate, only the token is set here and no fingerprint is attached.
  c = c.with_token(std::move(rep->token));
  return std::move(rep->email);
}

Result<std::optional<PullResponse>> recover_pull(const SyncClient& c) {
  auto r = c.request("GET", "/api/recover/vault", nullptr, SyncClient::Auth::Token, SyncClient::Fp::No,
                     "找回：拉取云端数据失败");
  if (!r) return std::unexpected(std::move(r).error());
  // The server clock is checked before the status, so a clock problem is reported even when the
  // answer is an error.
  if (auto clock = check_service_clock(*r, unix_time_ms()); !clock) return std::unexpected(std::move(clock).error());
  auto has = check_sync_response_or_no_vault(*r);
  if (!has) return std::unexpected(std::move(has).error());
  // "No vault" gives an empty optional, which is distinct from a failure.
  if (!*has) return std::optional<PullResponse>{};
  auto p = read_pull_response(r->body);
  if (!p) return std::unexpected(std::move(p).error().context("解析云端数据失败"));
  return std::optional<PullResponse>(std::move(*p));
}

Result<void> recover_push(const SyncClient& c, const std::string& vault_text, uint64_t updated_at, bool* answered) {
  Json body = vault_blob_body(vault_text, updated_at);
  auto r = c.request("PUT", "/api/recover/vault", &body, SyncClient::Auth::Token, SyncClient::Fp::No, "找回：上传新数据失败");
  // `answered` is set to true whenever any HTTP reply arrived, even a rejected one, so a caller
  // can tell a transport failure from a refusal. It may be null.
  if (answered) *answered = r.has_value();
  if (!r) return std::unexpected(std::move(r).error());
  return check_sync_response(*r);
}

Result<void> recover_set_verifier(const SyncClient& c, const std::string& verifier) {
  Json body = Json::object();
  body["verifier"] = verifier;
  return send_and_check(c, "PUT", "/api/recover/verifier", &body, "找回：更新登录凭证失败");
}

Result<void> recover_delete(const SyncClient& c) {
  return send_and_check(c, "DELETE", "/api/recover/vault", nullptr, "找回：删除云端数据失败");
}

}  // namespace corvane
