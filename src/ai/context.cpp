/*
 * Turns an AiContext into the text sent to a chat service. render_ai_context writes labelled lines
 * for the shell, directory, last command and exit code, then the newest history entries and the
 * first output lines. The two prompt builders wrap that rendering between a fixed lead and tail.
 * trim_unicode_space decodes UTF-8 at both ends so that non-ASCII white space is stripped too.
 */
#include "ai/context.hpp"

#include <algorithm>

namespace corvane {

const std::string_view DEFAULT_SYSTEM_PROMPT =
    "You are an expert shell assistant integrated into a terminal emulator. Keep answers concise and "
    "practical. When suggesting a command, reply with ONLY the command \u2014 no markdown fences, no "
    "commentary.";

namespace {

constexpr std::string_view kSuggestLead =
    "Suggest the single most useful next command the user should run, given the context below. Reply "
    "with ONLY the command \u2014 no markdown, no explanation.\n\n";
constexpr std::string_view kSuggestTail = "\nSuggested next command:";
constexpr std::string_view kExplainLead =
    "The last command failed. Explain concisely what went wrong and suggest how to fix it.\n\n";
constexpr std::string_view kExplainTail = "\nExplanation:";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at s[i] and its length; an invalid byte counts as one non-space unit.
char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is
  // 3 and 11110xxx is 4. Any other lead, or a sequence running past the end, counts as one invalid
  // unit.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    // 0xFFFD is not white space, so an invalid byte stops trimming.
    return 0xFFFD;
  }
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits. For C2 A0, (0x02 << 6) | 0x20 = 0xA0, which is
    // no-break space.
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t len = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, len))) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;  // back up to the lead byte of the last character
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c = decode_at(s, start, len);
    // For "a\x80", start lands on 'a' and decoding ends one byte short of the end, so the trailing
    // 0x80 is kept.
    if (start + len != s.size()) break;  // a stray continuation byte: not white space
    if (!is_white_space(c)) break;
    s.remove_suffix(len);
  }
  return s;
}

void render_ai_context(const AiContext& ctx, std::string& out) {
  out += "Shell: ";
  out += ctx.shell;
  out += "\nWorking directory: ";
  out += ctx.cwd ? std::string_view(*ctx.cwd) : std::string_view("(unknown)");
  out += "\nLast command: ";
  out += trim_unicode_space(ctx.last_command);
  out += "\nExit code: ";
  out += ctx.exit_code ? std::to_string(*ctx.exit_code) : std::string("(unknown)");
  out += '\n';

  if (!ctx.history.empty()) {
    out += "\nRecent history:\n";
    size_t n = ctx.history.size();
    // Starts at n - min(n, 10), so only the newest entries show, numbered by their place in the
    // full history: 13 entries print as 4. through 13.
    for (size_t i = n - std::min(n, AI_HISTORY_LIMIT); i < n; ++i) {
      out += "  ";
      out += std::to_string(i + 1);
      out += ". ";
      out += trim_unicode_space(ctx.history[i]);
      out += '\n';
    }
  }

  if (!ctx.output.empty()) {
    out += "\nRecent output:\n";
    size_t n = ctx.output.size();
    for (size_t i = 0; i < std::min(n, AI_OUTPUT_LINE_LIMIT); ++i) {
      out += "  ";
      // Output lines are written as given, without the trimming applied to commands.
      out += ctx.output[i];
      out += '\n';
    }
    // With 45 lines, the first 40 are printed, followed by "... (5 more lines truncated)".
    if (n > AI_OUTPUT_LINE_LIMIT) {
      out += "  ... (";
      out += std::to_string(n - AI_OUTPUT_LINE_LIMIT);
      out += " more lines truncated)\n";
    }
  }
}

std::string build_suggest_prompt(const AiContext& ctx) {
  std::string p(kSuggestLead);
  render_ai_context(ctx, p);
  p += kSuggestTail;
  return p;
}

std::string build_explain_prompt(const AiContext& ctx) {
  std::string p(kExplainLead);
  render_ai_context(ctx, p);
  p += kExplainTail;
  return p;
}

std::string_view ai_system_message(const std::optional<std::string>& configured) {
  // The view points into `configured`, so it is valid only while that optional lives.
  return configured ? std::string_view(*configured) : DEFAULT_SYSTEM_PROMPT;
}

}  // namespace corvane
