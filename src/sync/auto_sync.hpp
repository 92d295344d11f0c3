// The background sync: every 30 seconds (after the previous cycle ended) it looks at the settings,
// checks the endpoint, asks the service for the cloud copy's version and runs a sync when the interval
// has passed. After failed runs it backs off (30 s doubling up to the interval), so a service that is
// down is neither hammered nor reported to the user every 30 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/core.hpp"

namespace corvane {

class AutoSync {
 public:
  using Emit = std::function<void(std::string_view event, nlohmann::ordered_json payload)>;
  static constexpr std::chrono::milliseconds kPeriod{30000};

  // `ctx_for_cycle` gives the shared state at each cycle (none once it is gone); `now` is the wall clock.
  AutoSync(std::function<std::optional<SyncContext>()> ctx_for_cycle, Emit emit) : ctx_(std::move(ctx_for_cycle)), emit_(std::move(emit)) {}

  // One cycle. Events: "sync-done" {applied_remote, source, synced_at, total}, "sync-error" {message,
  // source}, "sync-auth-expired" {code, message}.
  void cycle();
  // Waits `period`, runs a cycle, and again, until stop is requested.
  void run(std::stop_token st, std::chrono::milliseconds period = kPeriod);

  // When the next run may be tried after failures (0 = no backoff), and the current backoff step.
  uint64_t retry_at() const { return retry_at_; }
  uint64_t backoff_ms() const { return backoff_ms_; }

 private:
  std::function<std::optional<SyncContext>()> ctx_;
  Emit emit_;
  uint64_t retry_at_ = 0;
  uint64_t backoff_ms_ = 0;
};

}  // namespace corvane
