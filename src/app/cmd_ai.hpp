// AI commands that put the assistant to work on a terminal tab (ai_complete and ai_explain) and the
// settings pane's test of the saved settings (ai_test_connection: one real request to the service).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/request.hpp"

namespace corvane {

struct App;
struct AppState;

// What the AI commands read of a session's finished blocks, copied under the store's lock.
struct RecentBlocks {
  std::vector<std::string> commands;  // of the last `history` finished blocks, oldest first
  bool any = false;                   // whether a finished block exists; the fields below are its
  std::optional<std::string> cwd;
  std::optional<int32_t> exit_code;
  std::vector<std::string> output;
};

// Looks the session up by its id text and copies the recent blocks; the lookup's refusal text otherwise.
std::expected<RecentBlocks, std::string> recent_session_blocks(AppState& state, std::string_view session_id,
                                                               size_t history);

void cmd_ai_test_connection(App& app, Request& req);
void cmd_ai_complete(App& app, Request& req);
void cmd_ai_explain(App& app, Request& req);

}  // namespace corvane
