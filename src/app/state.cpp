/*
 * Defines AppState's defaulted constructor and destructor in this source file.
 */
#include "app/state.hpp"

namespace corvane {

AppState::AppState() = default;
AppState::~AppState() = default;

}  // namespace corvane
