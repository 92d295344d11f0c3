#include "app/cmd_monitor.hpp"

#include "app/app.hpp"
#include "app/frozen.hpp"
#include "app/ssh_session.hpp"
#include "monitor/details.hpp"
#include "monitor/runner.hpp"
#include "monitor/sampler.hpp"

namespace corvane {
namespace {

using Client = std::shared_ptr<ssh::Connection>;

// A detail command's connection and the stop of its session's close.
struct Target {
  Client client;
  std::stop_token closing;
};

// The detail commands' common steps after their arguments are read: the frozen refusal, the id and a clone
// of the session's client (the map lock is held for the lookup only). Nothing when the request was refused.
std::optional<Target> detail_client(App& app, Request& req, const std::string& id_text) {
  if (auto refusal = frozen_refusal(app, FrozenAction::Monitor)) {
    req.reject(*refusal);
    return std::nullopt;
  }
  auto id = Uuid::read(id_text);
  if (!id) {
    req.reject(id.error());
    return std::nullopt;
  }
  Target t;
  {
    AppState& st = *app.state;
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(*id);
    if (it != st.ssh_sessions.end()) t = {it->second->connection.client, it->second->closing.get_token()};
  }
  if (!t.client) {
    req.reject("SSH 会话不存在");
    return std::nullopt;
  }
  return t;
}

// Runs the command and replies with what `parse` makes of its output (a value, or a value or a refusal
// text), or the runner's refusal. The session's close ends the run.
template <class Parse>
void run_and_reply(App& app, Request& req, const Target& target, const std::string& command, Parse parse,
                   monitor::DetailView view = monitor::DetailView::None) {
  runtime::StopEither stop(app.pool.stop_token(), target.closing);
  auto out = monitor::run_detail_command(target.client, command, stop.token(), view);
  if (!out) return req.reject(out.error());
  auto value = parse(*out);
  if constexpr (std::is_same_v<decltype(value), Json>) {
    req.resolve(std::move(value));
  } else {
    if (!value) return req.reject(value.error());
    req.resolve(std::move(*value));
  }
}

template <class Row>
Json rows_json(const std::vector<Row>& rows) {
  Json a = Json::array();
  for (const auto& r : rows) a.push_back(monitor::to_json(r));
  return a;
}

std::string bad_pid(uint32_t pid) { return "无效的进程号: " + std::to_string(pid); }

}  // namespace

void cmd_ssh_monitor_start(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto interval = req.arg<std::optional<uint64_t>>("intervalSecs");
  if (!interval) return;
  if (auto refusal = frozen_refusal(app, FrozenAction::MonitorStart)) return req.reject(*refusal);
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  AppState& st = *app.state;
  bool found = false;
  {
    // Checked and filled under one hold of the lock, so overlapping starts give one sampler.
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(*id);
    if (it != st.ssh_sessions.end() && it->second->connection.client) {
      found = true;
      SshSession& session = *it->second;
      // A sampler started before (running, or ended by itself) is kept with its interval.
      if (!session.monitor_stop)
        session.monitor_stop = monitor::start_monitor_sampler(app.pool, session.connection.client, st.event_tx, *id,
                                                              monitor::monitor_interval(*interval));
    }
  }
  if (!found) return req.reject("SSH 会话不存在");
  req.resolve(nullptr);
}

void cmd_ssh_monitor_stop(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto id = Uuid::read(*id_text);
  if (!id) return req.reject(id.error());
  std::shared_ptr<MonitorStop> stop;
  {
    AppState& st = *app.state;
    std::lock_guard lk(st.ssh_mu);
    auto it = st.ssh_sessions.find(*id);
    if (it != st.ssh_sessions.end()) stop = std::move(it->second->monitor_stop);
  }
  stop.reset();
  req.resolve(nullptr);
}

void cmd_ssh_monitor_processes(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto client = detail_client(app, req, *id_text);
  if (!client) return;
  run_and_reply(app, req, *client, std::string(monitor::PROCESSES_COMMAND),
                [](const std::string& out) { return rows_json(monitor::parse_processes(out)); },
                monitor::DetailView::Processes);
}

void cmd_ssh_monitor_connections(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto client = detail_client(app, req, *id_text);
  if (!client) return;
  run_and_reply(app, req, *client, std::string(monitor::CONNECTIONS_COMMAND),
                [](const std::string& out) { return rows_json(monitor::parse_connections(out)); },
                monitor::DetailView::Connections);
}

void cmd_ssh_monitor_disk_detail(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto mount = req.arg<std::string>("mount");
  if (!mount) return;
  auto client = detail_client(app, req, *id_text);
  if (!client) return;
  run_and_reply(app, req, *client, monitor::disk_detail_command(*mount), [&](const std::string& out) {
    return monitor::to_json(monitor::parse_disk_detail(*mount, out));
  }, monitor::DetailView::Disk);
}

void cmd_ssh_process_path(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto pid = req.arg<uint32_t>("pid");
  if (!pid) return;
  auto client = detail_client(app, req, *id_text);
  if (!client) return;
  if (!monitor::valid_remote_pid(*pid)) return req.reject(bad_pid(*pid));
  run_and_reply(app, req, *client, monitor::process_path_command(*pid),
                [](const std::string& out) { return Json(monitor::parse_process_path(out)); });
}

void cmd_ssh_kill_process(App& app, Request& req) {
  auto id_text = req.arg<std::string>("sessionId");
  if (!id_text) return;
  auto pid = req.arg<uint32_t>("pid");
  if (!pid) return;
  auto client = detail_client(app, req, *id_text);
  if (!client) return;
  if (!monitor::valid_remote_pid(*pid)) return req.reject(bad_pid(*pid));
  // Only a well-formed exit line tells what kill did; any other output (a banner, a forced command) is the
  // refusal's text.
  run_and_reply(app, req, *client, monitor::kill_command(*pid), [](const std::string& out) -> std::expected<Json, std::string> {
    if (auto status = monitor::parse_kill_status(out)) return Json(*status);
    return std::unexpected(monitor::kill_refusal_text(out));
  });
}

}  // namespace corvane
