/*
 * Checks the command dispatcher through call(): the shape of the command table (mode, coded flag
 * and need for state of each name), the exact texts for unknown names and bad arguments, and
 * several commands end to end. Fixture gives each test a temporary home, a fake shell and an App
 * prepared by setup_app. Tests declared with TEST use none of that. Replies are compared as JSON
 * values or as dumped strings, so member order and wording are both part of what is checked.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../support/fake_shell.hpp"
#include "../support/temp_home.hpp"
#include "app/commands.hpp"

using namespace corvane;
using corvane::test::call;

namespace {

// shell is declared before app, so it is built first and destroyed last; app is constructed from
// it and never sees it unbuilt.
struct Fixture : ::testing::Test {
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
  // setup_app runs after the members are built and before every test body, so each test starts
  // from a freshly prepared App over an empty home.
  void SetUp() override { setup_app(app); }
};

}  // namespace

// Any name found in neither inline_cmds nor sync_cmds must be Spawned. The coded and stateless
// sets are checked on their own, independent of mode.
TEST(CommandTable, MatchesTheCommandList) {
  // name -> (mode, coded, needs state)
  const std::set<std::string> inline_cmds = {"app_info", "clipboard_read_text", "clipboard_write_text", "vault_status", "pty_resize"};
  const std::set<std::string> sync_cmds = {
      "proxy_config_get", "proxy_config_set", "vault_exists", "vault_create", "vault_unlock", "vault_lock", "vault_list",
      "vault_add", "vault_update", "vault_remove", "vault_entry_move", "vault_profile_get", "vault_profile_set",
      "vault_outside_changes",
      "vault_has_recovery", "pty_write", "pty_kill", "block_list", "block_search", "block_current", "sync_logout",
      "sync_settings_get", "sync_settings_set", "ai_config_get", "ai_config_set", "ai_status"};
  // Being coded does not follow from mode: sync_settings_set and vault_has_recovery are Sync and
  // coded, while most coded names are Spawned.
  const std::set<std::string> coded = {"sync_settings_set", "sync_send_code", "sync_get_captcha", "sync_register",
                                       "sync_login", "sync_login_new_device", "sync_account", "sync_now",
                                       "sync_remove_device", "sync_reset_recovery_code", "vault_recovery_start",
                                       "vault_reset_start", "vault_has_recovery"};
  // This is the exception list: every name outside it must report needs_state true.
  const std::set<std::string> stateless = {"app_info", "clipboard_read_text", "clipboard_write_text", "vault_exists",
                                           "open_url", "updater_check", "updater_download_install", "check_update",
                                           "app_relaunch", "sync_health", "sync_get_captcha", "sync_send_code"};
  auto table = command_table();
  // The exact size pins the table. Adding or removing a command fails here until the sets and the
  // spawned count below are updated to match.
  ASSERT_EQ(table.size(), 78u);
  std::set<std::string_view> names;
  int spawned = 0;
  for (const auto& c : table) {
    std::string n(c.name);
    // insert returns false in .second for a name already seen, so a duplicated table entry is
    // reported under its own name.
    EXPECT_TRUE(names.insert(c.name).second) << n;
    // Every name must be between 8 and 25 characters long.
    EXPECT_GE(n.size(), 8u) << n;
    EXPECT_LE(n.size(), 25u) << n;
    EXPECT_NE(n.size(), 22u) << n;
    // Inline is tested first, so a name placed in both sets would be expected to be Inline.
    Mode want = inline_cmds.count(n) ? Mode::Inline : sync_cmds.count(n) ? Mode::Sync : Mode::Spawned;
    EXPECT_EQ(c.mode, want) << n;
    EXPECT_EQ(c.coded, coded.count(n) == 1) << n;
    EXPECT_EQ(c.needs_state, stateless.count(n) == 0) << n;
    spawned += c.mode == Mode::Spawned;
  }
  // 78 entries minus 5 inline and 26 sync names leaves 47. This holds only if all 31 listed inline
  // and sync names are present in the table.
  EXPECT_EQ(spawned, 47);
}

TEST_F(Fixture, UnknownNamesAreNotRouted) {
  // Name matching is exact. A case change, a trailing space, an unknown word and the empty name
  // are all answered with "Command <name> not found".
  for (const char* name : {"APP_INFO", "app_info ", "App_info", "nope", ""}) {
    auto r = call(app, name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string("Command ") + name + " not found"));
  }
}

TEST_F(Fixture, AppInfoIsExact) {
  // The extra member is ignored. The reply has exactly three members in a fixed order.
  auto r = call(app, "app_info", Json::object({{"extra", 1}}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"name":"Corvane","version":"0.1.2","platform":"linux"})");
}

// Each failure text is "invalid args `<key>` for command `<cmd>`: " followed by the reader's own
// text. An array in place of the argument object reads as a missing key, and 70000 exceeds the u16
// maximum of 65535.
TEST_F(Fixture, ArgumentReaderTexts) {
  struct Case {
    const char* cmd;
    Json args;
    const char* text;
  } cases[] = {
      {"clipboard_write_text", Json::object(),
       "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text"},
      {"clipboard_write_text", {{"text", 5}},
       "invalid args `text` for command `clipboard_write_text`: invalid type: integer `5`, expected a string"},
      {"clipboard_write_text", {{"text", nullptr}},
       "invalid args `text` for command `clipboard_write_text`: invalid type: null, expected a string"},
      {"clipboard_write_text", Json::array(),
       "invalid args `text` for command `clipboard_write_text`: command clipboard_write_text missing required key text"},
      {"proxy_config_set", {{"config", {{"host", "h"}, {"port", 70000}}}},
       "invalid args `config` for command `proxy_config_set`: invalid value: integer `70000`, expected u16"},
      {"proxy_config_set", {{"config", {{"host", "h"}}}},
       "invalid args `config` for command `proxy_config_set`: missing field `port`"},
  };
  for (auto& c : cases) {
    auto r = call(app, c.cmd, c.args);
    EXPECT_FALSE(r.ok) << c.cmd;
    EXPECT_EQ(r.value, Json(c.text)) << c.args.dump();
  }
}

// open_url is Spawned, yet a missing url is still refused with the same argument text. A url of
// "fail:" gets the fake shell's failure text behind a fixed prefix. An empty url is accepted and
// handed to the shell unchanged.
TEST_F(Fixture, SpawnedCommandRejectsLater) {
  auto r = call(app, "open_url", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("invalid args `url` for command `open_url`: command open_url missing required key url"));
  r = call(app, "open_url", {{"url", "fail:"}});
  EXPECT_EQ(r.value, Json("打开链接失败: no handler"));
  r = call(app, "open_url", {{"url", ""}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(shell.opened.back(), "");
}

TEST_F(Fixture, ClipboardRoundTrip) {
  // Before any write, the read fails with the fixed text for an empty clipboard.
  EXPECT_EQ(call(app, "clipboard_read_text").value,
            Json("The clipboard contents were not available in the requested format or the clipboard is empty."));
  for (std::string text : {std::string(""), std::string("héllo 😀"), std::string("a\0b", 3)}) {
    ASSERT_TRUE(call(app, "clipboard_write_text", {{"text", text}}).ok);
    auto r = call(app, "clipboard_read_text");
    ASSERT_TRUE(r.ok);
    // Text read back ends at the first NUL: "a\0b" comes back as "a". When a text has no NUL, find
    // gives npos and substr keeps the whole string.
    EXPECT_EQ(r.value, Json(text.substr(0, text.find('\0'))));
  }
}

TEST(Errors, CodedConversionKeepsSyncCodes) {
  // from_coded keeps the code and message, and the status 400 does not appear in the JSON. A plain
  // Error becomes code UNKNOWN whose message is only the added context. full() joins context and
  // cause with ": ", so "a" over "b" gives "a: b".
  auto e = CmdError::from(Error::from_coded({"CODE_INVALID", "验证码错误", 400}));
  EXPECT_EQ(e.to_json().dump(), R"({"code":"CODE_INVALID","message":"验证码错误"})");
  auto u = CmdError::from(Error("io failed").context("读取 Vault 失败: /x"));
  EXPECT_EQ(u.code, "UNKNOWN");
  EXPECT_EQ(u.message, "读取 Vault 失败: /x");
  // Braces in an error text are kept literally, not treated as a format pattern.
  EXPECT_EQ(Error("{} braces").message(), "{} braces");
  EXPECT_EQ(Error("b").context("a").full(), "a: b");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

TEST_F(Fixture, ProxyAndAiSettingsCommands) {
  // Settings files live in this folder under the temporary home. The first reads below show the
  // defaults written when nothing is stored yet.
  auto settings = home.dir / ".tarnel-gui";
  EXPECT_EQ(call(app, "proxy_config_get").value.dump(),
            R"({"enabled":false,"proxy_type":"socks5","host":"","port":1080,"username":null,"password":null})");
  EXPECT_EQ(call(app, "ai_config_get").value.dump(),
            R"({"provider_type":"disabled","base_url":"","api_key":"","model":"","system_prompt":null})");
  EXPECT_EQ(call(app, "ai_status").value.dump(), R"({"enabled":false,"model":"","provider":null,"provider_type":"disabled"})");

  // proxy_type may be given as a single-member object with a null value, and it is stored back as
  // the plain string "http". The unknown member "x" is ignored.
  ASSERT_TRUE(call(app, "proxy_config_set", {{"config", {{"enabled", true}, {"proxy_type", {{"http", nullptr}}}, {"host", "p"}, {"port", 3128}, {"x", 1}}}}).ok);
  EXPECT_EQ(call(app, "proxy_config_get").value["proxy_type"], "http");
  // Setting the provider alone turns the assistant on: ai_status reports enabled true and a
  // provider, while the model stays empty.
  ASSERT_TRUE(call(app, "ai_config_set", {{"config", {{"provider_type", "ollama"}, {"system_prompt", ""}}}}).ok);
  EXPECT_EQ(call(app, "ai_status").value.dump(), R"({"enabled":true,"model":"","provider":"ollama","provider_type":"ollama"})");

  // A hand edit shows in ai_config_get at once but not in what the assistant uses; damage is reported.
  { std::ofstream(settings / "ai.json") << R"({"provider_type":"openai","model":"m"})"; }
  // ai_config_get rereads the file, while ai_status keeps reporting the configuration held from
  // the last successful set.
  EXPECT_EQ(call(app, "ai_config_get").value["provider_type"], "openai");
  EXPECT_EQ(call(app, "ai_status").value["provider"], "ollama");
  { std::ofstream(settings / "ai.json") << R"({"provider_type":"OpenAI"})"; }
  // Variant names are case-sensitive. Because this error comes from file text, it carries a line
  // and column.
  EXPECT_EQ(call(app, "ai_config_get").value, Json("unknown variant `OpenAI`, expected one of `openai`, `ollama`, `disabled` at line 1 column 25"));

  // Write failures carry the system text and leave memory as it was.
  std::filesystem::remove_all(settings);
  { std::ofstream(settings) << "plain file"; }
  auto r = call(app, "proxy_config_set", {{"config", {{"host", "q"}, {"port", 1}}}});
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.value.get<std::string>().find(" (os error "), std::string::npos) << r.value;
  // The failed set left the host "p" stored earlier in place.
  EXPECT_EQ(call(app, "proxy_config_get").value["host"], "p");
  // An empty object is a valid AI configuration (all defaults), so this failure comes from the
  // write; the provider in use stays unchanged.
  r = call(app, "ai_config_set", {{"config", Json::object()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(call(app, "ai_status").value["provider"], "ollama");
}
