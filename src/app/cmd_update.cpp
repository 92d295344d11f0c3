#include "app/cmd_update.hpp"

#include <cstdio>

#include "app/app.hpp"
#include "app/cmd_sync.hpp"
#include "update/service_check.hpp"
#include "update/updater.hpp"

namespace corvane {
namespace {

Json no_update_info() {
  return Json{{"available", false}, {"version", ""}, {"body", ""}, {"date", ""}, {"current_version", CORVANE_VERSION}};
}

// The manifest is served by the sync service and fetched trusting the same CAs.
Result<update::Updater> new_updater(const App& app) {
  update::UpdaterSettings s;
  s.manifest_url = update::manifest_url_for(app.sync_endpoint.base_url);
  s.ca_file = app.sync_endpoint.ca_file;
  s.public_key = app.update_public_key;
  s.target = app.update_target;
  s.idle_limit = app.update_idle_limit;
  return update::Updater::create(std::move(s));
}

}  // namespace

// A failed check rejects with its reason: answering "no update" would tell the user all is well.
void cmd_updater_check(App& app, Request& req) {
  auto updater = new_updater(app);
  if (!updater) return req.reject("updater 初始化失败: " + updater.error().full());
  auto offer = updater->check(app.pool.stop_token());
  if (!offer) {
    std::fprintf(stderr, "[updater] 检查更新失败: %s\n", offer.error().full().c_str());
    return req.reject("检查更新失败: " + offer.error().full());
  }
  if (!*offer) return req.resolve(no_update_info());
  const auto& o = **offer;
  req.resolve(Json{{"available", true},
                   {"version", o.version},
                   {"body", o.notes},
                   {"date", o.date ? update::render_pub_date(*o.date) : ""},
                   {"current_version", o.current_version}});
}

// Installs what a fresh check finds, then asks for the restart; the reply goes out before the loop ends.
void cmd_updater_download_install(App& app, Request& req) {
  auto updater = new_updater(app);
  if (!updater) return req.reject("updater 初始化失败: " + updater.error().full());
  auto offer = updater->check(app.pool.stop_token());
  if (!offer) return req.reject("检查更新失败: " + offer.error().full());
  if (!*offer) return req.reject("没有可用更新");
  uint64_t downloaded = 0;
  auto on_chunk = [&](uint64_t len, std::optional<uint64_t> total) {
    downloaded += len;
    app.shell.emit("update-progress", Json{{"downloaded", downloaded}, {"total", total ? Json(*total) : Json(nullptr)}});
  };
  if (auto r = updater->download_and_install(**offer, on_chunk, app.pool.stop_token()); !r)
    return req.reject("下载安装失败: " + r.error().full());
  req.resolve();
  app.shell.request_restart();
}

// Never rejects: a failed check is one line on the standard error stream and the defaults.
void cmd_check_update(App& app, Request& req) {
  auto client = new_sync_client(app);  // its own, never the signed-in one
  auto r = client ? update::check_service_update(*client) : std::unexpected(std::move(client).error());
  update::UpdateCheckResponse resp;
  if (r) {
    resp = std::move(*r);
  } else {
    std::fprintf(stderr, "[update] 更新检查失败: %s\n", r.error().message().c_str());
  }
  req.resolve(Json{{"has_update", resp.has_update},
                   {"latest_version", resp.latest_version},
                   {"download_url", resp.download_url},
                   {"release_notes", resp.release_notes},
                   {"force_update", resp.force_update},
                   {"current_version", CORVANE_VERSION}});
}

}  // namespace corvane
