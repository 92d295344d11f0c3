// The sync service's own update check: GET {base}/api/update/check?version=..&platform=.. and its reply.
// Nothing in the program acts on the answer; it is handed to the caller as received.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.hpp"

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

// "404 Not Found": the status with its standard reason phrase (the bare number for an unknown one).
std::string status_line(long status);

struct ServiceCheckSettings {
  std::string base_url;  // the sync service's base address, without a trailing "/"
  std::string ca_file;   // CAs trusted in place of the system store; empty = system
  std::string version = CORVANE_VERSION;
  std::string platform = CORVANE_PLATFORM;
};

// The whole exchange. Errors: "更新检查请求失败" (no answer), the service's error message or
// "服务端返回 {status}：{body head}" (a status outside 2xx), "解析更新检查响应失败" (unreadable body),
// each with its cause below it.
// The build's own: the sync service's built-in base address, the system's CAs.
ServiceCheckSettings built_in_service_check_settings();

Result<UpdateCheckResponse> check_service_update(const ServiceCheckSettings& settings, std::stop_token stop = {});

}  // namespace corvane::update
