// The sync service's coded refusal: its code, its message for the user and the HTTP status (0 when we
// raised it ourselves, e.g. the endpoint check).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvane {

using SyncError = CodedError;

inline Error sync_error_from_code(std::string code, std::string message, int status = 0) {
  return Error::from_coded(SyncError{std::move(code), std::move(message), status});
}

// True when the error carries a sync refusal with exactly this code.
inline bool has_sync_code(const Error& e, std::string_view code) { return e.coded() && e.coded()->code == code; }

}  // namespace corvane
