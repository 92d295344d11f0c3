#include "sync/core.hpp"

#include "base/time.hpp"
#include "vault/merge.hpp"
#include "json/reader.hpp"

namespace corvane {

using Json = nlohmann::ordered_json;

std::function<uint64_t()> SyncContext::unix_time_ms_fn() { return [] { return unix_time_ms(); }; }

Json write_sync_report_json(const SyncReport& r) {
  Json j = Json::object();
  j["applied_remote"] = r.applied_remote;
  j["kept_local"] = r.kept_local;
  j["total"] = r.total;
  j["pushed"] = r.pushed;
  j["synced_at"] = r.synced_at;
  j["skipped"] = r.skipped;
  j["skipped_remote"] = r.skipped_remote;
  return j;
}

Result<SyncClient> require_sync_client(SyncContext& ctx) {
  std::lock_guard lk(ctx.client_mu);
  if (!ctx.client) return std::unexpected(sync_error_from_code("NOT_LOGGED_IN", "未登录同步服务"));
  return *ctx.client;
}

void clear_sync_session(SyncContext& ctx) {
  std::shared_ptr<SyncClient> dropped;
  {
    std::lock_guard lk(ctx.client_mu);
    dropped = std::move(ctx.client);
    ctx.client.reset();
  }
  std::lock_guard lk(ctx.settings_mu);
  // Only this window's own token goes: a newer sign-in another window saved stays.
  (void)ctx.update_settings(ctx.settings, [old = ctx.settings.token](SyncSettings& s) {
    if (s.token == old) s.token.clear();
  });
}

// ---- the vault requests ----

Json vault_blob_body(const std::string& vault_text, uint64_t updated_at) {
  Json j = Json::object();
  j["vault_blob"] = vault_text;
  j["updated_at"] = updated_at;
  return j;
}

Result<PullResponse> read_pull_response(const std::string& body) {
  static constexpr json::FieldSpec kFields[] = {{"vault_blob"}, {"updated_at"}};
  PullResponse p;
  auto r = json::parse_text(body, [&](json::Deserializer& d) {
    return json::read_record(d, "struct PullResponse", kFields, [&](size_t i, json::Deserializer& v) -> json::Res<void> {
      if (i == 0) return json::store(p.vault_blob, v.read_string());
      return json::store(p.updated_at, v.read_signed(INT64_MIN, INT64_MAX, "i64"));
    });
  });
  if (!r) return fail(r.error().text());
  return p;
}

Result<std::optional<PullResponse>> pull_vault(const SyncClient& c) {
  auto r = c.request("GET", "/api/vault", nullptr, SyncClient::Auth::Token, SyncClient::Fp::WhenHeld, "拉取请求失败");
  if (!r) return std::unexpected(std::move(r).error());
  if (auto clock = check_service_clock(*r, unix_time_ms()); !clock) return std::unexpected(std::move(clock).error());
  auto has = check_sync_response_or_no_vault(*r);
  if (!has) return std::unexpected(std::move(has).error());
  if (!*has) return std::optional<PullResponse>{};
  auto p = read_pull_response(r->body);
  if (!p) return std::unexpected(std::move(p).error().context("解析拉取响应失败"));
  return std::optional<PullResponse>(std::move(*p));
}

Result<void> push_vault(const SyncClient& c, const std::string& vault_text, uint64_t updated_at) {
  Json body = vault_blob_body(vault_text, updated_at);
  auto r = c.request("PUT", "/api/vault", &body, SyncClient::Auth::Token, SyncClient::Fp::WhenHeld, "推送请求失败");
  if (!r) return std::unexpected(std::move(r).error());
  return check_sync_response(*r);
}

Result<std::optional<int64_t>> vault_version(const SyncClient& c) {
  auto r = c.request("GET", "/api/vault/version", nullptr, SyncClient::Auth::Token, SyncClient::Fp::WhenHeld,
                     "版本查询失败");
  if (!r) return std::unexpected(std::move(r).error());
  auto has = check_sync_response_or_no_vault(*r);
  if (!has) return std::unexpected(std::move(has).error());
  if (!*has) return std::optional<int64_t>{};
  static constexpr json::FieldSpec kFields[] = {{"updated_at"}};
  int64_t v = 0;
  auto p = json::parse_text(r->body, [&](json::Deserializer& d) {
    return json::read_record(d, "struct VersionResponse", kFields, [&](size_t, json::Deserializer& x) -> json::Res<void> {
      return json::store(v, x.read_signed(INT64_MIN, INT64_MAX, "i64"));
    });
  });
  if (!p) return std::unexpected(Error(p.error().text()).context("解析版本响应失败"));
  return std::optional<int64_t>(v);
}

// ---- the run ----

namespace {

// The run's end for an error the service may send at any request: a fingerprint refusal signs out first.
Error end_with(SyncContext& ctx, Error e) {
  if (has_sync_code(e, "FINGERPRINT_MISMATCH")) clear_sync_session(ctx);
  return e;
}

Result<SyncReport> run_sync_once(SyncContext& ctx, std::optional<std::string>& pushed_text) {
  if (auto c = check_sync_endpoint(ctx.endpoint); !c) return std::unexpected(std::move(c).error());
  auto client = require_sync_client(ctx);
  if (!client) return std::unexpected(std::move(client).error());

  // First pull.
  auto pulled = pull_vault(*client);
  if (!pulled) {
    if (has_sync_code(pulled.error(), "CONCURRENT_SYNC")) return SyncReport{0, 0, 0, false, ctx.now(), true};
    return std::unexpected(end_with(ctx, std::move(pulled).error()));
  }

  // Merge and serialise as one section, so the pushed text is exactly the merged vault.
  SyncReport report;
  std::string vault_text;
  {
    std::lock_guard lk(ctx.vault_mu);
    if (!ctx.vault) return std::unexpected(sync_error_from_code("VAULT_LOCKED", "Vault 未解锁，同步已跳过"));
    // What another window saved is merged and pushed too.
    auto file_lock = lock_vault_file(*ctx.vault);
    if (!file_lock) return std::unexpected(std::move(file_lock).error());
    if (!*pulled) {
      // Nothing to merge, but our own edits made under a fast clock still go up dated now.
      if (auto r = redate_far_ahead(*ctx.vault); !r) return std::unexpected(std::move(r).error());
      report.kept_local = report.total = ctx.vault->file.entries.size();
    } else {
      auto m = merge_cloud_vault(*ctx.vault, (*pulled)->vault_blob);
      if (!m) return std::unexpected(std::move(m).error());
      report.applied_remote = m->applied_remote;
      report.kept_local = m->kept_local;
      report.total = m->total;
      report.skipped_remote = m->skipped_remote;
    }
    vault_text = vault_file_to_json(*ctx.vault);
  }

  // Another sync under way at either push or at the second pull: this run did not happen. Nothing is
  // recorded; what a merge took stays in the vault.
  auto skipped = [&] {
    report.synced_at = ctx.now();
    report.skipped = true;
    return report;
  };

  // First push.
  auto pushed = push_vault(*client, vault_text, ctx.now());
  if (pushed) {
    report.pushed = true;
    pushed_text = std::move(vault_text);
  } else if (has_sync_code(pushed.error(), "CONCURRENT_SYNC")) {
    return skipped();
  } else if (!has_sync_code(pushed.error(), "VAULT_STALE")) {
    return std::unexpected(end_with(ctx, std::move(pushed).error()));
  } else {
    // Second pass: the cloud copy moved on since our pull; take it in and push once more. The new copy is
    // held to the same rules as the first: one that is gone, locked out or unmergeable is not pushed over.
    auto again = pull_vault(*client);
    if (!again) {
      if (has_sync_code(again.error(), "CONCURRENT_SYNC")) return skipped();
      return std::unexpected(end_with(ctx, std::move(again).error()));
    }
    if (!*again) return std::unexpected(sync_error_from_code("NO_VAULT", "云端数据已在同步过程中被删除，本次未推送"));
    std::string text;
    {
      std::lock_guard lk(ctx.vault_mu);
      if (!ctx.vault) return std::unexpected(sync_error_from_code("VAULT_LOCKED", "Vault 未解锁，同步已跳过"));
      auto file_lock = lock_vault_file(*ctx.vault);
      if (!file_lock) return std::unexpected(std::move(file_lock).error());
      auto m = merge_cloud_vault(*ctx.vault, (*again)->vault_blob);
      if (!m) return std::unexpected(std::move(m).error());
      text = vault_file_to_json(*ctx.vault);
    }
    auto second = push_vault(*client, text, ctx.now());
    if (!second) {
      if (has_sync_code(second.error(), "CONCURRENT_SYNC")) return skipped();
      return std::unexpected(end_with(ctx, std::move(second).error()));
    }
    report.pushed = true;
    pushed_text = std::move(text);
  }

  report.synced_at = ctx.now();
  {
    std::lock_guard lk(ctx.settings_mu);
    (void)ctx.update_settings(ctx.settings, [&](SyncSettings& s) { s.last_sync_at = report.synced_at; });
  }
  return report;
}

// Whether a finished run answers for a caller that waited on it: a failure or a run that pushed nothing
// says so itself; a push answers only when the open vault is still what it pushed.
bool answers_for(SyncContext& ctx, const SyncOutcome& o) {
  if (!o.result || !o.result->pushed || !o.pushed_text) return true;
  std::lock_guard lk(ctx.vault_mu);
  return !ctx.vault || vault_file_to_json(*ctx.vault) == *o.pushed_text;
}

}  // namespace

Result<SyncReport> run_sync(SyncContext& ctx, SyncJoin join) {
  for (;;) {
    std::promise<SyncOutcome> done;
    std::shared_future<SyncOutcome> other;
    {
      std::lock_guard lk(ctx.flight.mu);
      if (ctx.flight.running) other = *ctx.flight.running;
      else ctx.flight.running = done.get_future().share();
    }
    if (other.valid()) {
      const SyncOutcome& o = other.get();
      if (join == SyncJoin::Share && answers_for(ctx, o)) return o.result;
      continue;  // that run did not carry this caller's change: run once more
    }
    SyncOutcome out{std::unexpected(Error("同步失败")), std::nullopt};
    try {
      out.result = run_sync_once(ctx, out.pushed_text);
    } catch (const std::exception& e) {
      out.result = fail(std::string("同步失败: ") + e.what());
    }
    {
      std::lock_guard lk(ctx.flight.mu);
      ctx.flight.running.reset();
    }
    Result<SyncReport> r = out.result;
    done.set_value(std::move(out));
    return r;
  }
}

}  // namespace corvane
