// Where the program finds its services: the sync service (which also serves the update manifest), the CAs
// it trusts and the key that signs updates. The program keeps the values it was built with (App's
// defaults) and reads them from nowhere else; the window's test build links a definition of its own.
#pragma once

namespace corvane {

struct App;

// Runs once, before setup_app.
void apply_service_settings(App& app, int argc, char** argv);

}  // namespace corvane
