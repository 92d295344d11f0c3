#include "service_settings.hpp"

namespace corvane {

// The built-in values stand: nothing outside the build can move the service or change the update key.
void apply_service_settings(App&, int, char**) {}

}  // namespace corvane
