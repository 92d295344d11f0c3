// Drains the SSH event channel: block bookkeeping, then "ssh-event" to the page.
#pragma once

#include "app/error.hpp"
#include "runtime/runtime.hpp"
#include "ssh/event.hpp"

namespace corvane {

struct App;

void spawn_ssh_event_pump(App& app, runtime::Channel<SshEvent>::Receiver rx);
// The "ssh-event" payload, keys in the page's order: type, id, then the variant's fields.
Json ssh_event_payload(const SshEvent& ev);

}  // namespace corvane
