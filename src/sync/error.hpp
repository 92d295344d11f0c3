// The sync service's refusal: its error frame's code and message, and the HTTP status. It travels
// inside `Error` as a coded error, so layers above sync pass it on without knowing sync.
#pragma once

#include <optional>
#include <utility>

#include "base/error.hpp"

namespace corvane {

using SyncError = CodedError;

inline Error sync_error(SyncError e) { return Error::from_coded(std::move(e)); }

// The refusal an error carries, if any.
inline std::optional<SyncError> sync_error_of(const Error& e) { return e.coded(); }

}  // namespace corvane
