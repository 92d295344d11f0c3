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
      default: return json::store(r.force_update, v.read_bool());
    }
  });
  if (!ok) return std::unexpected(std::move(ok).error());
  return r;
}

// The service's error frame {"error": code, "message": text}; empty code when the body is not one.
struct ErrorFrame {
  std::string error;
  std::string message;
};

ErrorFrame read_error_frame(std::string_view body) {
  static constexpr FieldSpec kFields[] = {{"error", Absent::Default}, {"message", Absent::Default}};
  ErrorFrame f;
  auto r = json::parse_text(body, [&](Deserializer& d) {
    return json::read_record(d, "struct ErrorFrame", kFields, [&](size_t i, Deserializer& v) -> Res<void> {
      return i == 0 ? json::store(f.error, v.read_string()) : json::store(f.message, v.read_string());
    });
  });
  if (!r) return {};
  return f;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}

}  // namespace

Result<UpdateCheckResponse> parse_update_check_response(std::string_view body) {
  auto r = json::parse_text(body, read_response);
  if (!r) return fail(r.error().text());
  return *r;
}

std::string status_line(long status) {
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (auto [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  return std::to_string(status);
}

Result<UpdateCheckResponse> check_service_update(const ServiceCheckSettings& settings, std::stop_token stop) {
  if (settings.base_url.empty()) return std::unexpected(Error("未配置服务地址").context("更新检查请求失败"));
  http::Request req;
  req.url = settings.base_url + "/api/update/check?version=" + http::percent_encode(settings.version) +
            "&platform=" + http::percent_encode(settings.platform);
  http::Options opt;
  opt.ca_file = settings.ca_file;
  opt.timeout = std::chrono::seconds(20);
  opt.stop = stop;
  auto res = http::fetch(req, opt);
  if (!res) return std::unexpected(std::move(res).error().context("更新检查请求失败"));
  if (res->status < 200 || res->status > 299) {
    ErrorFrame f = read_error_frame(res->body);
    if (!f.error.empty()) {
      std::string msg = f.message.empty() ? "服务端返回 " + status_line(res->status) : f.message;
      return std::unexpected(Error::from_coded({f.error, msg, static_cast<int>(res->status)}));
    }
    return fail("服务端返回 " + status_line(res->status) + "：" + first_chars(res->body, 200));
  }
  auto parsed = parse_update_check_response(res->body);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("解析更新检查响应失败"));
  return std::move(*parsed);
}

}  // namespace corvane::update
