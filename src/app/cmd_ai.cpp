/*
 * Turns a terminal session's latest finished blocks into the context an AI provider reads, and
 * answers the page's AI requests. Each command builds a fresh provider from a copy of the saved AI
 * settings, and a null provider means AI is off, so the request is refused with kDisabled.
 * recent_session_blocks resolves the session through the block commands' resolver and copies the
 * commands, cwd, exit code and output of the last blocks. complete sends the whole recent history,
 * while explain sends only the last block.
 */
#include "app/cmd_ai.hpp"

#include "ai/provider.hpp"
#include "app/app.hpp"
#include "app/cmd_block.hpp"

namespace corvane {

namespace {

constexpr std::string_view kDisabled = "AI 未启用，请在设置中配置 LLM 提供者";
constexpr std::string_view kNothingToExplain = "没有可解释的命令块";

// The settings are copied under ai_config_mu, so the provider's network work runs without the
// lock. The pool's stop token lets shutdown end a request in flight.
std::unique_ptr<AiProvider> provider_from_settings(App& app) {
  AiConfig cfg;
  {
    std::lock_guard lk(app.state->ai_config_mu);
    cfg = app.state->ai_config;
  }
  return build_ai_provider(cfg, AiTransport{.stop = app.pool.stop_token()});
}

// The service's text trimmed; its error's English text as the rejection.
void answer(Request& req, AiResult<std::string> text) {
  if (!text) return req.reject(text.error().message());
  req.resolve(std::string(trim_unicode_space(*text)));
}

}  // namespace

std::expected<RecentBlocks, std::string> recent_session_blocks(AppState& state, std::string_view session_id,
                                                               size_t history) {
  auto handle = resolve_session_blocks(state, session_id);
  if (!handle) return std::unexpected(std::move(handle).error());
  std::vector<Block> closed = (*handle)->last(history);
  RecentBlocks out;
  for (auto& b : closed) out.commands.push_back(b.command);
  if (!closed.empty()) {
    const Block& last = closed.back();
    out.any = true;
    out.cwd = last.cwd;
    out.exit_code = last.exit_code;
    // The same lines the blocks panel shows, a note standing in for any lines dropped from the middle.
    size_t i = 0;
    // Example: with output.dropped() at 30, the note is pushed just before the line at index
    // kHeadLines. The kept head lines come first, then the note, then the kept tail.
    last.output.for_each([&](std::string_view line) {
      if (i++ == BlockOutput::kHeadLines && last.output.dropped() > 0)
        out.output.push_back(dropped_lines_note(last.output.dropped()));
      out.output.emplace_back(line);
    });
  }
  return out;
}

void cmd_ai_test_connection(App& app, Request& req) {
  auto provider = provider_from_settings(app);
  if (!provider) return req.reject(std::string(kDisabled));
  if (auto ok = provider->test_connection(); !ok) return req.reject(ok.error().message());
  Json j = Json::object();
  j["provider"] = std::string(provider->name());
  j["model"] = provider->model();
  req.resolve(std::move(j));
}

void cmd_ai_complete(App& app, Request& req) {
  auto session_id = req.arg<std::string>("sessionId");
  if (!session_id) return;
  auto command = req.arg<std::string>("command");
  if (!command) return;
  auto shell_type = req.arg<std::optional<std::string>>("shellType");
  if (!shell_type) return;

  auto provider = provider_from_settings(app);
  if (!provider) return req.reject(std::string(kDisabled));
  auto blocks = recent_session_blocks(*app.state, *session_id, AI_HISTORY_LIMIT);
  if (!blocks) return req.reject(blocks.error());

  AiContext ctx;
  ctx.shell = shell_type->value_or("bash");
  ctx.cwd = blocks->cwd;
  ctx.last_command = std::move(*command);
  // A negative exit code wraps to its unsigned form here; -1 becomes 4294967295.
  if (blocks->exit_code) ctx.exit_code = static_cast<uint32_t>(*blocks->exit_code);
  ctx.history = std::move(blocks->commands);
  ctx.output = std::move(blocks->output);
  answer(req, provider->complete(ctx));
}

void cmd_ai_explain(App& app, Request& req) {
  auto session_id = req.arg<std::string>("sessionId");
  if (!session_id) return;
  auto shell_type = req.arg<std::optional<std::string>>("shellType");
  if (!shell_type) return;

  auto provider = provider_from_settings(app);
  if (!provider) return req.reject(std::string(kDisabled));
  // With a history of 1, commands holds at most the last block's command, so back() below is that
  // command once `any` is true.
  auto blocks = recent_session_blocks(*app.state, *session_id, 1);
  if (!blocks) return req.reject(blocks.error());
  if (!blocks->any) return req.reject(std::string(kNothingToExplain));

  AiContext ctx;
  ctx.shell = shell_type->value_or("bash");
  ctx.cwd = blocks->cwd;
  ctx.last_command = std::move(blocks->commands.back());
  // A block without an exit code is described as having failed with 1.
  ctx.exit_code = static_cast<uint32_t>(blocks->exit_code.value_or(1));
  ctx.output = std::move(blocks->output);
  answer(req, provider->explain(ctx));
}

}  // namespace corvane
