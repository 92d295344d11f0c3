// The sync service's coded refusal: its error frame's code, its message for the user and the HTTP status
// (0 when we raised it ourselves, e.g. the endpoint check). It travels inside `Error` as a coded error,
// so layers above sync pass it on without knowing sync.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace corvane {

using SyncError = CodedError;

inline Error sync_error(SyncError e) { return Error::from_coded(std::move(e)); }

inline Error sync_error_from_code(std::string code, std::string message, int status = 0) {
  return sync_error(SyncError{std::move(code), std::move(message), status});
}

// The refusal an error carries, if any.
inline std::optional<SyncError> sync_error_of(const Error& e) { return e.coded(); }

// True when the error carries a sync refusal with exactly this code.
inline bool has_sync_code(const Error& e, std::string_view code) { return e.coded() && e.coded()->code == code; }

}  // namespace corvane
