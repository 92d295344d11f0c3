// The sync service's own update check: GET {base}/api/update/check?version=..&platform=.. and its reply.
// Nothing in the program acts on the answer; it is handed to the caller as received.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sync/client.hpp"

namespace corvane::update {

struct UpdateCheckResponse {
  std::string latest_version;
  bool has_update = false;
  std::string download_url;
  std::string release_notes;
  bool force_update = false;
};

// Every key optional; unknown keys skipped; a key twice, a wrong type (null included) or trailing text refused.
Result<UpdateCheckResponse> parse_update_check_response(std::string_view body);

// The whole exchange over a client that is not signed in (nothing but the query is sent). Errors:
// "更新检查请求失败" (no answer), the refusal of check_sync_response (a status outside 2xx),
// "解析更新检查响应失败" (unreadable body), each with its cause below it.
Result<UpdateCheckResponse> check_service_update(const SyncClient& client, std::string_view version = CORVANE_VERSION,
                                                 std::string_view platform = CORVANE_PLATFORM);

}  // namespace corvane::update
