// The updater's build setting: the minisign public key that signs updates, compiled in (CMake cache value
// CORVANE_UPDATE_PUBKEY). The program reads it from nowhere else.
#pragma once

#include <string>

namespace corvane::update {

std::string built_in_public_key();

}  // namespace corvane::update
