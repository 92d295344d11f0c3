// The sync run: pull the cloud copy, merge it into the open vault, push the result, record the time.
// Also the vault requests of the client, the local sign-out and the hand-out of the signed-in client.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"
#include "vault/vault.hpp"
#include "sync/client.hpp"
#include "sync/settings.hpp"

namespace corvane {

struct PullResponse {
  std::string vault_blob;
  int64_t updated_at = 0;
};

struct SyncReport {
  uint64_t applied_remote = 0;
  uint64_t kept_local = 0;
  uint64_t total = 0;
  bool pushed = false;
  uint64_t synced_at = 0;
  bool skipped = false;
  uint64_t skipped_remote = 0;  // cloud records the first merge refused because they do not open
  bool operator==(const SyncReport&) const = default;
};
nlohmann::ordered_json write_sync_report_json(const SyncReport& r);

// What a run ended with, and the vault text it last pushed (none when nothing reached the service).
struct SyncOutcome {
  Result<SyncReport> result;
  std::optional<std::string> pushed_text;
};

// The one run in progress; callers that arrive while it lasts wait for it.
struct SyncFlight {
  std::mutex mu;
  std::optional<std::shared_future<SyncOutcome>> running;
};

// The parts of the shared state a sync run reads and changes, each behind its own mutex; the mutexes
// are taken one at a time and never across a request.
struct SyncContext {
  std::mutex& vault_mu;
  std::shared_ptr<UnlockedVault>& vault;
  std::mutex& client_mu;
  std::shared_ptr<SyncClient>& client;
  std::mutex& settings_mu;
  SyncSettings& settings;
  SyncFlight& flight;
  const SyncEndpoint& endpoint;
  std::function<Result<void>(SyncSettings&, const std::function<void(SyncSettings&)>&)> update_settings =
      update_sync_settings;
  std::function<uint64_t()> now = unix_time_ms_fn();
  std::stop_token stop;  // ends the requests of clients made for one command at shutdown

  static std::function<uint64_t()> unix_time_ms_fn();
};

// A copy of the signed-in client, or the coded "NOT_LOGGED_IN" / "未登录同步服务".
Result<SyncClient> require_sync_client(SyncContext& ctx);
// Local sign-out: the client dropped, the token emptied, also in sync.json unless another window saved a
// newer one there (a failed save ignored).
void clear_sync_session(SyncContext& ctx);

// GET /api/vault: none when the service holds no copy. "拉取请求失败", "解析拉取响应失败", and "CLOCK_SKEW"
// (check_service_clock) on any reply whose Date is off, before its status is looked at.
Result<std::optional<PullResponse>> pull_vault(const SyncClient& c);
// PUT /api/vault with {vault_blob, updated_at}. "推送请求失败".
Result<void> push_vault(const SyncClient& c, const std::string& vault_text, uint64_t updated_at);
// GET /api/vault/version: its updated_at, none without a copy. "版本查询失败", "解析版本响应失败".
Result<std::optional<int64_t>> vault_version(const SyncClient& c);
// The push body {vault_blob, updated_at}, compact.
nlohmann::ordered_json vault_blob_body(const std::string& vault_text, uint64_t updated_at);
// A whole body as PullResponse (both keys required, updated_at a signed 64-bit integer).
Result<PullResponse> read_pull_response(const std::string& body);

// How a caller takes a run that is already under way.
enum class SyncJoin : uint8_t {
  Share,  // its outcome answers, unless it pushed a vault that has changed since (then a run of our own)
  Own,    // wait for it to end, then run our own (the caller's change postdates that run's snapshot)
};

// One sync run, one at a time. Errors carry the codes the page knows (HOSTS_HIJACKED, DNS_HIJACKED,
// NOT_LOGGED_IN, VAULT_LOCKED, NO_VAULT, the service's own) or are plain texts.
Result<SyncReport> run_sync(SyncContext& ctx, SyncJoin join = SyncJoin::Share);

}  // namespace corvane
