/*
 * Returns the update public key text fixed at compile time through the CORVANE_UPDATE_PUBKEY
 * macro.
 */
#include "update/build_settings.hpp"

#ifndef CORVANE_UPDATE_PUBKEY
#define CORVANE_UPDATE_PUBKEY ""
#endif

namespace corvane::update {

std::string built_in_public_key() { return CORVANE_UPDATE_PUBKEY; }

}  // namespace corvane::update
