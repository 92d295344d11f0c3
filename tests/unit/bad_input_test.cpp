// Every routed command, fed arguments of the wrong shape, answers with a text and nothing crashes.
#include <gtest/gtest.h>

#include "../support/fake_shell.hpp"
#include "../support/fake_sync.hpp"
#include "../support/temp_home.hpp"

using namespace corvane;

TEST(BadInput, EveryCommandAnswersWrongArguments) {
  test::TempHome home;
  test::FakeShell shell;
  App app(shell);
  app.sync_endpoint = test::unreachable_endpoint();  // the service commands run too: never the real service
  setup_app(app);
  const Json shapes[] = {
      nullptr,
      Json::array({1, 2}),
      Json::object(),
      {{"id", "x"}, {"sessionId", 5}, {"entryId", {1}}, {"cols", "80"}, {"rows", -1}, {"data", 7}, {"master", nullptr},
       {"text", {{"a", 1}}}, {"config", "c"}, {"profile", 3}, {"url", false}, {"query", 1.5}, {"path", nullptr}},
      {{"id", 4294967296.0}, {"sessionId", "not-a-session"}, {"entryId", "zzzz"}, {"cols", 65536}, {"rows", 0},
       {"data", "@@@"}, {"remotePath", std::string("a\0b", 3)}, {"limit", -5}},
  };
  for (const auto& cmd : command_table()) {
    if (!cmd.handler) continue;
    std::string name(cmd.name);
    // These two succeed whatever they are given, and change state later cases rely on.
    if (name == "vault_lock" || name == "app_info") continue;
    for (const auto& args : shapes) {
      auto r = test::call(app, name, args, std::chrono::seconds(30));
      ASSERT_NE(r.value, Json("timeout")) << name << " " << args.dump();
      if (!r.ok) {
        EXPECT_TRUE(r.value.is_string() || (r.value.is_object() && r.value.contains("code"))) << name << " " << r.value.dump();
      }
    }
  }
}
