// Block commands: block_list, block_search, block_current, and the session-id resolver that the AI
// commands share.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/request.hpp"
#include "core/terminal_session.hpp"

namespace corvane {

struct App;
struct AppState;

inline constexpr uint64_t DEFAULT_BLOCK_LIST_LIMIT = 50;

// A UUID (any standard text form) names an SSH session, an unsigned 32-bit decimal number (one
// optional "+") a local terminal; either way the answer is that session's blocks, which outlive the
// session's removal.
std::expected<std::shared_ptr<SessionBlocks>, std::string> resolve_session_blocks(AppState& state,
                                                                                 std::string_view session_id);

void cmd_block_list(App& app, Request& req);
void cmd_block_search(App& app, Request& req);
void cmd_block_current(App& app, Request& req);

}  // namespace corvane
