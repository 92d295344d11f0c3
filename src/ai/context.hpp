// What the assistant tells a chat service about a terminal tab: the request context, its rendering as
// plain text lines and the two English user prompts around it. Pure text work: no I/O, no failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

inline constexpr size_t AI_HISTORY_LIMIT = 10;      // the last entries are rendered
inline constexpr size_t AI_OUTPUT_LINE_LIMIT = 40;  // the first lines are rendered

// The system message when the settings name none (200 bytes, no line feed at the end).
extern const std::string_view DEFAULT_SYSTEM_PROMPT;

struct AiContext {
  std::string shell;
  std::optional<std::string> cwd;
  std::string last_command;
  std::optional<uint32_t> exit_code;
  std::vector<std::string> history;  // earlier commands, oldest first
  std::vector<std::string> output;   // the last command's output lines, without line ends
};

// Appends the context's lines to `out`; the rendering always ends with a line feed.
void render_ai_context(const AiContext& ctx, std::string& out);
// The user prompt of `complete`: lead, context, "\nSuggested next command:" (no final line feed).
std::string build_suggest_prompt(const AiContext& ctx);
// The user prompt of `explain`: lead, context, "\nExplanation:" (no final line feed).
std::string build_explain_prompt(const AiContext& ctx);

// A configured system prompt is used as it stands, even when empty; none gives the default.
std::string_view ai_system_message(const std::optional<std::string>& configured);

// Strips characters with the Unicode White_Space property from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);
// True when the text is empty or made of Unicode white space only.
inline bool is_blank_text(std::string_view s) { return trim_unicode_space(s).empty(); }

}  // namespace corvane
