// Error values for every layer: an outermost message with its causes, and optionally a coded refusal
// (a service's code, message and status) that coded commands pass on unchanged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace corvane {

// A refusal with a machine-readable code, e.g. the sync service's error frame.
struct CodedError {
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

  static Error from_coded(CodedError e) {
    Error err(e.message);
    err.coded_ = std::move(e);
    return err;
  }

  // An OS error with its system text, e.g. "No such file or directory (os error 2)".
  static Error os(int errnum);
  static Error os(const std::error_code& ec) { return os(ec.value()); }

  const std::string& message() const { return chain_.front(); }
  // Every level joined by ": " (the alternate display of a chain).
  std::string full() const;
  const std::vector<std::string>& chain() const { return chain_; }
  const std::optional<CodedError>& coded() const { return coded_; }

 private:
  std::vector<std::string> chain_;
  std::optional<CodedError> coded_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// "{system message} (os error N)" for an errno value.
std::string os_error_text(int errnum);

}  // namespace corvane
