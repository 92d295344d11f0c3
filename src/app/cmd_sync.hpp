// Cloud sync commands: status and settings, sign-out, sync by hand, the service's health.
#pragma once

#include "app/request.hpp"
#include "sync/core.hpp"

namespace corvane {

struct App;

// The shared state's sync parts, for the sync core and the auto-sync loop.
SyncContext sync_context(App& app);
// A client of the app's sync endpoint without token, ending its requests at shutdown.
Result<SyncClient> new_sync_client(App& app);

void cmd_sync_health(App&, Request&);
void cmd_sync_settings_get(App&, Request&);
void cmd_sync_settings_set(App&, Request&);
void cmd_sync_logout(App&, Request&);
void cmd_sync_now(App&, Request&);

}  // namespace corvane
