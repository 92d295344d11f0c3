// Internal errors and the coded command error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane {

using Json = nlohmann::ordered_json;

// A refusal of the sync service; carried through Error so coded commands keep its code.
struct SyncError {
  std::string code;
  std::string message;
  int status = 0;
};

// An error value: the outermost message first, then its causes. Plain text = outermost message.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Wraps this error in a new outermost context message.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }

  static Error from_sync(SyncError e) {
    Error err(e.message);
    err.sync_ = std::move(e);
    return err;
  }

  // An OS error with its system text, e.g. "No such file or directory (os error 2)".
  static Error os(int errnum);
  static Error os(const std::error_code& ec) { return os(ec.value()); }

  const std::string& message() const { return chain_.front(); }
  // Every level joined by ": " (the alternate display of a chain).
  std::string full() const;
  const std::vector<std::string>& chain() const { return chain_; }
  const std::optional<SyncError>& sync_error() const { return sync_; }

 private:
  std::vector<std::string> chain_;
  std::optional<SyncError> sync_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// "{system message} (os error N)" for an errno value.
std::string os_error_text(int errnum);

struct CmdError {
  std::string code;
  std::string message;

  static CmdError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  // Keeps a carried SyncError's code and message; anything else becomes "UNKNOWN" with the outermost message.
  static CmdError from(Error err);
  Json to_json() const { return Json{{"code", code}, {"message", message}}; }
};

}  // namespace corvane
