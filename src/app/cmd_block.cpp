/*
 * Answers the blocks panel's list, search and current-block queries for both kinds of terminal
 * session. Each command first maps the session id text to the session's shared block store through
 * resolve_session_blocks. It then turns the store's blocks into JSON with block_to_json.
 */
#include "app/cmd_block.hpp"

#include "app/app.hpp"
#include "app/pty_session.hpp"
#include "app/ssh_session.hpp"

namespace corvane {

namespace {

// `limit` reads as an unsigned machine-size integer, with that type's name in the argument error.
struct ListLimit {
  uint64_t value;
};

// Accepts one optional leading '+' followed by decimal digits only: "+42" gives 42, while "", "+",
// "-1" and "4294967296" give nothing. The bound is checked after every digit, so the uint64 sum
// never overflows.
std::optional<uint32_t> parse_pty_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

Json blocks_json(const std::vector<Block>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) out.push_back(block_to_json(b));
  return out;
}

}  // namespace

}  // namespace corvane

template <>
struct corvane::json::FromValue<corvane::ListLimit> {
  static std::expected<corvane::ListLimit, std::string> read(const Json& v) {
    auto r = detail::read_unsigned(v, UINT64_MAX, "usize");
    if (!r) return std::unexpected(r.error());
    return corvane::ListLimit{*r};
  }
};

namespace corvane {

std::expected<std::shared_ptr<SessionBlocks>, std::string> resolve_session_blocks(AppState& st,
                                                                                 std::string_view session_id) {
  // The UUID form is tried first, so a text that parses as a UUID is never read as a PTY number.
  if (auto uuid = Uuid::parse(session_id)) {
    if (auto terminal = find_ssh_terminal(st, *uuid)) return terminal->blocks_handle();
    return std::unexpected(std::string("SSH 会话不存在"));
  }
  if (auto id = parse_pty_id(session_id)) {
    if (auto terminal = find_pty_session(st, *id)) return terminal->blocks_handle();
    return std::unexpected(std::string("PTY 会话不存在"));
  }
  return std::unexpected(std::string("无效的会话 ID"));
}

void cmd_block_list(App& app, Request& req) {
  auto session_id = req.arg<std::string>("sessionId");
  if (!session_id) return;
  auto limit = req.arg<std::optional<ListLimit>>("limit");
  if (!limit) return;
  // An absent limit lists DEFAULT_BLOCK_LIST_LIMIT blocks, that is 50.
  uint64_t n_wanted = *limit ? (*limit)->value : DEFAULT_BLOCK_LIST_LIMIT;
  auto blocks = resolve_session_blocks(*app.state, *session_id);
  if (!blocks) return req.reject(blocks.error());
  req.resolve(blocks_json((*blocks)->last(n_wanted)));
}

constexpr size_t kMaxBlockQueryBytes = 4096;

void cmd_block_search(App& app, Request& req) {
  auto session_id = req.arg<std::string>("sessionId");
  if (!session_id) return;
  auto query = req.arg<std::string>("query");
  if (!query) return;
  auto blocks = resolve_session_blocks(*app.state, *session_id);
  if (!blocks) return req.reject(blocks.error());
  // The search runs on the window's thread: a query of megabytes would stall it for seconds.
  if (query->size() > kMaxBlockQueryBytes) return req.reject("搜索内容过长（最多 4096 字节）");
  // The size bound counts bytes, not characters. It is checked only after the session resolves, so
  // an unknown session is reported first.
  req.resolve(blocks_json((*blocks)->matching(lower_text(*query))));
}

void cmd_block_current(App& app, Request& req) {
  auto session_id = req.arg<std::string>("sessionId");
  if (!session_id) return;
  auto blocks = resolve_session_blocks(*app.state, *session_id);
  if (!blocks) return req.reject(blocks.error());
  auto current = (*blocks)->current();
  // When no block is in progress, the answer is null rather than a refusal.
  req.resolve(current ? block_to_json(*current) : Json(nullptr));
}

}  // namespace corvane
