/*
 * Serves the cloud sync commands that need no account flow: a timed health probe, reading and
 * saving the sync settings, signing out and a sync by hand. sync_context gathers the shared
 * state's vault, client and settings mutexes and data, plus the endpoint and the pool's stop
 * token, and hands them to the sync core for logout and sync. Settings are read and written only
 * while sync_settings_mu is held. The health probe builds its own token-less client, so it works
 * while signed out.
 */
#include "app/cmd_sync.hpp"

#include <chrono>

#include "app/app.hpp"
#include "json/reader.hpp"

namespace corvane {

namespace {

// Shapes the settings for the page, taking logged_in from signed_in() rather than from a stored
// flag; both callers here hold sync_settings_mu while it runs.
Json sync_status_json(const SyncSettings& s) {
  Json j = Json::object();
  j["server"] = s.server;
  j["email"] = s.email;
  j["logged_in"] = s.signed_in();
  j["interval_minutes"] = s.interval_minutes;
  j["auto_sync"] = s.auto_sync;
  j["last_sync_at"] = s.last_sync_at;
  j["device_name"] = s.device_name;
  return j;
}

struct HealthResponse {
  std::string status;
  std::optional<std::string> server_time;
};

Result<HealthResponse> read_health(const std::string& body) {
  static constexpr json::FieldSpec kFields[] = {{"status"}, {"server_time", json::Absent::None}};
  HealthResponse h;
  auto r = json::parse_text(body, [&](json::Deserializer& d) {
    // The index i is the field's position in kFields, so 0 fills status and every other index
    // fills server_time; reordering kFields without these branches would swap the fields.
    return json::read_record(d, "struct HealthResponse", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
      if (i == 0) return json::store(h.status, v.read_string());
      return json::store(h.server_time, json::read_optional_string(v));
    });
  });
  if (!r) return fail(r.error().text());
  return h;
}

Result<HealthResponse> health_check(App& app) {
  auto c = new_sync_client(app);
  if (!c) return std::unexpected(std::move(c).error());
  auto r = c->request("GET", "/api/health", nullptr, SyncClient::Auth::None, SyncClient::Fp::No, "健康检查请求失败");
  if (!r) return std::unexpected(std::move(r).error());
  // A 503 is read as a health body too, so a service that reports itself unwell still yields its
  // status text rather than an error.
  if ((r->status >= 200 && r->status <= 299) || r->status == 503) {
    auto h = read_health(r->body);
    if (!h) return std::unexpected(std::move(h).error().context("解析健康检查响应失败"));
    return h;
  }
  auto e = check_sync_response(*r);
  // If check_sync_response finds nothing wrong with a status outside these, a generic health-check
  // error is returned, so such a status never counts as healthy.
  return std::unexpected(e ? Error("健康检查失败") : std::move(e).error());
}

}  // namespace

SyncContext sync_context(App& app) {
  AppState& s = *app.state;
  return SyncContext{
      .vault_mu = s.vault_mu,
      .vault = s.vault,
      .client_mu = s.sync_client_mu,
      .client = s.sync_client,
      .settings_mu = s.sync_settings_mu,
      .settings = s.sync_settings,
      .flight = s.sync_flight,
      .endpoint = app.sync_endpoint,
      .stop = app.pool.stop_token(),
  };
}

Result<SyncClient> new_sync_client(App& app) { return SyncClient::create(app.sync_endpoint, app.pool.stop_token()); }

void cmd_sync_health(App& app, Request& req) {
  auto start = std::chrono::steady_clock::now();
  auto h = health_check(app);
  auto took = std::chrono::steady_clock::now() - start;
  // Truncates to whole milliseconds, so a 1.9 ms probe reports 1.
  uint64_t ms = took.count() > 0 ? static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) : 0;
  Json j = Json::object();
  // The command never rejects: any failure of health_check shows as the status unreachable, with a
  // null server_time and the latency still measured.
  j["status"] = h ? h->status : "unreachable";
  j["latency_ms"] = ms;
  j["server_time"] = h && h->server_time ? Json(*h->server_time) : Json(nullptr);
  req.resolve(std::move(j));
}

void cmd_sync_settings_get(App& app, Request& req) {
  std::lock_guard lk(app.state->sync_settings_mu);
  req.resolve(sync_status_json(app.state->sync_settings));
}

void cmd_sync_settings_set(App& app, Request& req) {
  auto interval = req.arg<uint32_t>("intervalMinutes");
  if (!interval) return;
  auto auto_sync = req.arg<bool>("autoSync");
  if (!auto_sync) return;
  // The limit 1440 itself is accepted; both arguments are read first, so a missing one ends the
  // command before this check.
  if (*interval > 1440) return req.reject(CmdError::make("BAD_REQUEST", "同步周期最大 1440 分钟"));
  Json status;
  {
    std::lock_guard lk(app.state->sync_settings_mu);
    // Only these two fields reach the file: another window's sign-in there stays.
    (void)update_sync_settings(app.state->sync_settings, [&](SyncSettings& s) {
      s.interval_minutes = *interval;
      s.auto_sync = *auto_sync;
    });  // the new values hold for this run all the same
    status = sync_status_json(app.state->sync_settings);
  }
  req.resolve(std::move(status));
}

void cmd_sync_logout(App& app, Request& req) {
  auto ctx = sync_context(app);
  clear_sync_session(ctx);
  req.resolve();
}

void cmd_sync_now(App& app, Request& req) {
  auto ctx = sync_context(app);
  auto r = run_sync(ctx);
  if (!r) return req.reject(CmdError::from(std::move(r).error()));
  req.resolve(write_sync_report_json(*r));
}

}  // namespace corvane
