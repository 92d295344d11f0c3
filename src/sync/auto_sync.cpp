/*
 * Runs one background sync cycle at a time. Each cycle copies the settings under their lock, sends
 * the version query when the endpoint passes its check, and runs a full sync once the interval has
 * passed since last_sync_at. A failed run sets retry_at_ from a doubling backoff capped at the
 * interval. A success or an auth refusal clears the backoff.
 */
#include "sync/auto_sync.hpp"

#include <algorithm>

#include "runtime/runtime.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

void AutoSync::cycle() {
  auto ctx = ctx_();
  if (!ctx) return;
  bool auto_sync, has_server, has_token;
  uint32_t interval;
  uint64_t last;
  {
    std::lock_guard lk(ctx->settings_mu);
    auto_sync = ctx->settings.auto_sync;
    has_server = !ctx->settings.server.empty();
    has_token = !ctx->settings.token.empty();
    interval = ctx->settings.interval_minutes;
    last = ctx->settings.last_sync_at;
  }
  if (!has_server || !has_token || !auto_sync) return;
  uint64_t now = ctx->now();
  // Backing off: nothing is sent (a clock set back does not stretch the wait).
  if (retry_at_ && now < retry_at_ && retry_at_ - now <= backoff_ms_) return;

  // The version query carries the token: only to an endpoint that passed the check.
  bool endpoint_ok = static_cast<bool>(check_sync_endpoint(ctx->endpoint));
  if (endpoint_ok) {
    std::optional<SyncClient> client;
    {
      std::lock_guard lk(ctx->client_mu);
      if (ctx->client) client = *ctx->client;
    }
    if (client) (void)vault_version(*client);  // the answer is not used
  }

  if (interval == 0) return;
  now = ctx->now();
  // A clock set back before last_sync_at counts as no time elapsed, so no run starts until the
  // clock passes that mark again. An interval of 5 minutes needs 300000 ms.
  uint64_t elapsed = now > last ? now - last : 0;
  uint64_t interval_ms = static_cast<uint64_t>(interval) * 60000;
  if (elapsed < interval_ms) return;
  {
    std::lock_guard lk(ctx->vault_mu);
    // The vault is only checked for presence and then released; run_sync takes its own locks.
    if (!ctx->vault) return;
  }

  auto r = run_sync(*ctx);
  if (r) {
    retry_at_ = backoff_ms_ = 0;
    if (r->skipped) return;
    Json p = Json::object();
    p["applied_remote"] = r->applied_remote;
    p["source"] = "auto";
    p["synced_at"] = r->synced_at;
    p["total"] = r->total;
    emit_("sync-done", std::move(p));
    return;
  }
  const Error& e = r.error();
  std::string code = e.coded() ? e.coded()->code : "UNKNOWN";
  std::string message = e.coded() ? e.coded()->message : e.message();
  if (code == "BAD_TOKEN" || code == "FINGERPRINT_MISMATCH") {
    retry_at_ = backoff_ms_ = 0;
    if (code == "BAD_TOKEN") clear_sync_session(*ctx);  // the run itself signed out on a fingerprint refusal
    Json p = Json::object();
    p["code"] = code;
    p["message"] = message;
    emit_("sync-auth-expired", std::move(p));
    return;
  }
  // The first failure waits kPeriod (30000 ms) and each further one doubles, never past the
  // interval. With a 2-minute interval the waits are 30, 60, 120, then 120 s. Interval 0 returned
  // earlier, so interval_ms is at least 60000.
  backoff_ms_ = backoff_ms_ ? std::min(backoff_ms_ * 2, interval_ms) : static_cast<uint64_t>(kPeriod.count());
  backoff_ms_ = std::min(backoff_ms_, interval_ms);
  retry_at_ = ctx->now() + backoff_ms_;
  Json p = Json::object();
  p["message"] = message;
  p["source"] = "auto";
  emit_("sync-error", std::move(p));
}

void AutoSync::run(std::stop_token st, std::chrono::milliseconds period) {
  while (runtime::sleep_for(st, period)) cycle();
}

}  // namespace corvane
