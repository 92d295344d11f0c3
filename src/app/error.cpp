/*
 * Turns any Error into the code-and-message pair the page receives.
 */
#include "app/error.hpp"

namespace corvane {

CmdError CmdError::from(Error err) {
  if (err.coded()) return {err.coded()->code, err.coded()->message};
  return {"UNKNOWN", err.message()};
}

}  // namespace corvane
