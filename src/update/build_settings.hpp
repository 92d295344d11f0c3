// The updater's build setting: the minisign public key that signs updates, compiled in (the project's
// release key, src/update/release-key.pub, unless the CMake cache value CORVANE_UPDATE_PUBKEY names
// another). The program reads it from nowhere else.
#pragma once

#include <string>

namespace corvane::update {

std::string built_in_public_key();

}  // namespace corvane::update
