/*
 * Asks the sync service whether an update exists. The function builds a query path from the
 * percent-encoded version and platform and sends an unauthenticated GET through SyncClient. It
 * then passes the reply to check_sync_response and reads the JSON body into an UpdateCheckResponse
 * through the json reader.
 */
#include "update/service_check.hpp"

#include "base/error.hpp"
#include "http/http.hpp"
#include "json/reader.hpp"

namespace corvane::update {
namespace {

using json::Absent;
using json::Deserializer;
using json::FieldSpec;
using json::Res;

Res<UpdateCheckResponse> read_response(Deserializer& d) {
  // The callback's index follows this order, 0 to 4. Every field is Default, so an absent key
  // keeps the struct's initial value.
  static constexpr FieldSpec kFields[] = {{"latest_version", Absent::Default}, {"has_update", Absent::Default},
                                          {"download_url", Absent::Default},   {"release_notes", Absent::Default},
                                          {"force_update", Absent::Default}};
  UpdateCheckResponse r;
  auto ok = json::read_record(d, "struct UpdateCheckResponse", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
    switch (i) {
      case 0: return json::store(r.latest_version, v.read_string());
      case 1: return json::store(r.has_update, v.read_bool());
      case 2: return json::store(r.download_url, v.read_string());
      case 3: return json::store(r.release_notes, v.read_string());
      // Index 4 is force_update.
      default: return json::store(r.force_update, v.read_bool());
    }
  });
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

}  // namespace

Result<UpdateCheckResponse> parse_update_check_response(std::string_view body) {
  auto r = json::parse_text(body, read_response);
  // Only the reader's own text is returned here. check_service_update adds the context.
  if (!r) return fail(r.error().text());
  return *r;
}

Result<UpdateCheckResponse> check_service_update(const SyncClient& client, std::string_view version,
                                                 std::string_view platform) {
  // Both values pass through http::percent_encode before they are joined into the query.
  std::string path = "/api/update/check?version=" + http::percent_encode(version) +
                     "&platform=" + http::percent_encode(platform);
  // The request has no body and uses Auth::None and Fp::No. A request that fails carries the given
  // text as its context.
  auto res = client.request("GET", path, nullptr, SyncClient::Auth::None, SyncClient::Fp::No, "更新检查请求失败");
  if (!res) return std::unexpected(std::move(res).error());
  if (auto ok = check_sync_response(*res); !ok) return std::unexpected(std::move(ok).error());
  auto parsed = parse_update_check_response(res->body);
  // A body that cannot be read keeps the reader's error beneath the parse-failure context.
  if (!parsed) return std::unexpected(std::move(parsed).error().context("解析更新检查响应失败"));
  return std::move(*parsed);
}

}  // namespace corvane::update
