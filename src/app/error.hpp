// The coded command error the page receives.
#pragma once

#include <string>

#include "base/error.hpp"
#include "json/json.hpp"

namespace corvane {

struct CmdError {
  std::string code;
  std::string message;

  static CmdError make(std::string code, std::string message) { return {std::move(code), std::move(message)}; }
  // Keeps a carried coded error's code and message; anything else becomes "UNKNOWN" with the outermost message.
  static CmdError from(Error err);
  Json to_json() const { return Json{{"code", code}, {"message", message}}; }
};

}  // namespace corvane
