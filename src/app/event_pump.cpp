/*
 * Turns SSH events into page payloads and runs the pool task that forwards them. The task takes
 * events from the channel one at a time, records each into the session's blocks when app state
 * exists, then emits it as "ssh-event". It ends once a receive yields nothing.
 */
#include "app/event_pump.hpp"

#include "app/app.hpp"
#include "app/ssh_session.hpp"
#include "crypto/base64.hpp"

namespace corvane {

Json ssh_event_payload(const SshEvent& ev) {
  Json p = Json::object();
  auto with_id = [&](const char* type) {
    p["type"] = type;
    p["id"] = ev.id.to_string();
  };
  switch (ev.type) {
    case SshEvent::Type::Data:
    case SshEvent::Type::Extended:
      // Data and extended chunks share one layout; only the type name differs, and the raw bytes
      // travel as base64 text.
      with_id(ev.type == SshEvent::Type::Data ? "data" : "extended");
      p["data"] = b64::encode(ev.data);
      break;
    case SshEvent::Type::Title:
      with_id("title");
      p["title"] = ev.text;
      break;
    case SshEvent::Type::Closed:
      with_id("closed");
      // A close without an exit status sends exit_code as null rather than a number.
      p["exit_code"] = ev.exit_code ? Json(*ev.exit_code) : Json(nullptr);
      p["reason"] = ev.text;
      break;
    case SshEvent::Type::Monitor:
      with_id("monitor");
      p["snapshot"] = ev.snapshot;
      break;
    case SshEvent::Type::MonitorUnsupported:
      with_id("monitor_unsupported");
      break;
  }
  return p;
}

void spawn_ssh_event_pump(App& app, runtime::Channel<SshEvent>::Receiver rx) {
  // The task captures app by reference, so app must outlive the pool's tasks.
  app.pool.spawn([&app, rx = std::move(rx)](std::stop_token st) mutable {
    while (auto ev = rx.recv(st)) {
      if (app.state) record_ssh_event(*app.state, *ev);
      app.shell.emit("ssh-event", ssh_event_payload(*ev));
    }
  });
}

}  // namespace corvane
