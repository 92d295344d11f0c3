// The updater's build settings, compiled in (CMake cache values CORVANE_UPDATE_MANIFEST_URL and
// CORVANE_UPDATE_PUBKEY); the program reads them from nowhere else.
#include "update/service_check.hpp"
#include "update/updater.hpp"

#ifndef CORVANE_UPDATE_MANIFEST_URL
#define CORVANE_UPDATE_MANIFEST_URL ""
#endif
#ifndef CORVANE_SYNC_BASE_URL
#define CORVANE_SYNC_BASE_URL ""
#endif
#ifndef CORVANE_UPDATE_PUBKEY
#define CORVANE_UPDATE_PUBKEY ""
#endif

namespace corvane::update {

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings s;
  s.manifest_url = CORVANE_UPDATE_MANIFEST_URL;
  s.public_key = CORVANE_UPDATE_PUBKEY;
  return s;
}

ServiceCheckSettings built_in_service_check_settings() {
  ServiceCheckSettings s;
  s.base_url = CORVANE_SYNC_BASE_URL;
  return s;
}

}  // namespace corvane::update
