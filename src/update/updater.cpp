#include "update/updater.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "http/http.hpp"
#include "update/install.hpp"

namespace corvane::update {
namespace {

constexpr uint64_t kMaxManifest = 1ull << 20;

// Installs take turns: a second one while one runs is refused rather than racing over the same file.
std::mutex g_install_mu;

Result<std::filesystem::path> own_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::unexpected(Error("无法确定程序文件: " + os_error_text(errno)));
  std::string path(buf, static_cast<size_t>(n));
  // An executable replaced since start still shows its old path with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path);
}

std::string status_text(long status) { return "服务器返回 " + std::to_string(status); }

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(d.count()) / 1000.0);
  return buf;
}

// Every "version:" token of the trusted comment must name the offered version, and there must be one.
Result<void> check_signed_version(std::string_view comment, std::string_view version) {
  constexpr std::string_view kKey = "version:";
  bool named = false;
  size_t at = 0;
  while (at < comment.size()) {
    size_t end = comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view token = comment.substr(at, end - at);
    if (token.starts_with(kKey) && token.size() > kKey.size()) {
      std::string_view v = token.substr(kKey.size());
      if (v != version)
        return fail("签名的版本 " + std::string(v) + " 与更新版本 " + std::string(version) + " 不符，拒绝安装");
      named = true;
    }
    at = end + 1;
  }
  if (!named) return fail("签名未注明版本 (可信注释中没有 version:" + std::string(version) + ")，拒绝安装");
  return {};
}

}  // namespace

std::string manifest_url_for(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/api/update/manifest";
}

Result<Updater> Updater::create(UpdaterSettings settings) {
  if (settings.manifest_url.empty()) return fail("未配置更新清单地址");
  if (settings.public_key.empty()) return fail("未配置更新公钥");
  auto key = parse_public_key(settings.public_key);
  if (!key) return std::unexpected(std::move(key).error());
  auto current = parse_version(settings.current_version);
  if (!current) return fail("当前版本号无效: " + settings.current_version);
  if (settings.target.empty()) {
    auto exe = own_executable();
    if (!exe) return std::unexpected(std::move(exe).error());
    settings.target = std::move(*exe);
  }
  return Updater(std::move(settings), *key, std::move(*current));
}

Result<std::optional<UpdateOffer>> Updater::check(std::stop_token stop) const {
  http::Request req;
  req.url = settings_.manifest_url;
  req.headers.emplace_back("Accept", "application/json");
  http::Options opt;
  opt.ca_file = settings_.ca_file;
  opt.max_body = kMaxManifest;
  opt.stop = stop;
  auto res = http::fetch(req, opt);
  if (!res) return std::unexpected(std::move(res).error().context("获取更新清单失败"));
  if (res->status < 200 || res->status > 299) return fail("获取更新清单失败: " + status_text(res->status));
  auto manifest = parse_manifest(res->body);
  if (!manifest) return std::unexpected(std::move(manifest).error());

  if (!(manifest->parsed_version > current_)) return std::optional<UpdateOffer>{};
  auto it = manifest->platforms.find(settings_.platform);
  if (it == manifest->platforms.end()) return std::optional<UpdateOffer>{};
  UpdateOffer offer;
  offer.version = manifest->version;
  offer.current_version = settings_.current_version;
  offer.notes = manifest->notes;
  offer.date = manifest->pub_date;
  offer.asset = it->second;
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<void> Updater::download_and_install(const UpdateOffer& offer, const OnChunk& on_chunk,
                                           std::stop_token stop) const {
  std::unique_lock lk(g_install_mu, std::try_to_lock);
  if (!lk.owns_lock()) return fail("已有更新正在安装");
  // Only a strictly newer version replaces the program.
  auto offered = parse_version(offer.version);
  if (!offered || !(*offered > current_)) return fail("更新版本 " + offer.version + " 不比当前版本新");
  // A signature that cannot be read stops the install before anything is downloaded.
  auto sig = parse_signature(offer.asset.signature);
  if (!sig) return std::unexpected(std::move(sig).error());
  // Read before the comment's own signature is checked, so only as a refusal; the check after the
  // download makes it binding.
  if (auto named = check_signed_version(sig->trusted_comment, offer.version); !named)
    return std::unexpected(std::move(named).error());

  auto staged = StagedFile::create(settings_.target);
  if (!staged) return std::unexpected(std::move(staged).error());

  // The declared length reaches us through the progress callback, which may come only after the first
  // chunk; chunk reports wait for it, so that every report of one download carries the same total.
  std::optional<uint64_t> total;
  bool total_seen = false;
  std::vector<uint64_t> pending;
  auto flush = [&] {
    for (uint64_t len : pending)
      if (on_chunk) on_chunk(len, total);
    pending.clear();
  };
  std::optional<Error> sink_error;
  uint64_t received = 0;

  http::Request req;
  req.url = offer.asset.url;
  http::Options opt;
  opt.ca_file = settings_.ca_file;
  opt.timeout = std::chrono::hours(1);
  opt.idle_timeout = settings_.idle_limit;
  opt.max_body = std::min(settings_.max_download, kMaxDownload);
  opt.stop = stop;
  opt.on_progress = [&](uint64_t, uint64_t declared) {
    if (!total_seen) {
      total_seen = true;
      if (declared > 0) total = declared;
    }
    // A declared length over the cap is refused as soon as it is known, not only once the cap is reached.
    if (total && *total > opt.max_body) {
      sink_error = Error("下载失败: 响应过大");
      return false;
    }
    if (total && received > *total) {
      sink_error = Error("下载内容超过声明的长度");
      return false;
    }
    flush();
    return true;
  };
  opt.sink = [&](std::string_view chunk) {
    received += chunk.size();
    if (total && received > *total) {
      sink_error = Error("下载内容超过声明的长度");
      return false;
    }
    if (auto w = staged->write(chunk); !w) {
      sink_error = std::move(w).error();
      return false;
    }
    pending.push_back(chunk.size());
    if (total_seen) flush();
    return true;
  };
  auto res = http::fetch(req, opt);
  flush();
  if (sink_error) return std::unexpected(std::move(*sink_error));
  if (!res && res.error().message() == http::kIdleTimeout)
    return fail("下载超时: " + seconds_text(settings_.idle_limit) + " 秒没有收到数据");
  if (!res) return std::unexpected(std::move(res).error().context("下载失败"));
  if (res->status < 200 || res->status > 299) return fail("下载失败: " + status_text(res->status));
  if (total && received != *total) return fail("下载不完整");
  if (received == 0) return fail("下载内容为空");

  auto checked = staged->check([&](std::span<const uint8_t> bytes) { return verify(bytes, *sig, key_); });
  if (!checked) return std::unexpected(std::move(checked).error());
  return staged->install();
}

}  // namespace corvane::update
