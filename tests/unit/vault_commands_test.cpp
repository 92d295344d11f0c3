/*
 * Runs the vault commands through `call` against an App built over a FakeShell inside a TempHome,
 * and checks both the values they return and the vault.json they leave on disk. The Vault
 * fixture's ok and err helpers flag a test failure when the success flag is not the expected one,
 * but they return the value either way, so exact error texts can be compared.
 * LifecycleCatalogueAndProfile is one ordered script in which each step relies on the state left
 * by the steps before it. The other tests cover entries sealed by a second vault and a settings
 * folder that cannot be written.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "../support/fake_shell.hpp"
#include "../support/temp_home.hpp"
#include "app/cmd_vault.hpp"
#include "vault/vault.hpp"

using namespace corvane;
using corvane::test::call;

namespace {

// Members are built in declaration order, so the temporary home exists before shell and app and
// outlives them; SetUp then runs setup_app on the app before each test body.
struct Vault : ::testing::Test {
  test::TempHome home;
  test::FakeShell shell;
  App app{shell};
  void SetUp() override { setup_app(app); }

  // The streamed text names the command and dumps the value, so a failed step shows the returned
  // error; the value is returned even on failure so later checks still run.
  Json ok(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_TRUE(r.ok) << cmd << ": " << r.value.dump();
    return r.value;
  }
  // Error values are not only strings: vault_has_recovery returns an object with code and message.
  Json err(const std::string& cmd, Json args = Json::object()) {
    auto r = call(app, cmd, std::move(args));
    EXPECT_FALSE(r.ok) << cmd;
    return r.value;
  }
  // Reads the whole file as text; if vault.json cannot be opened, the stream yields nothing and
  // the result is empty.
  std::string vault_text() {
    std::ifstream in(home.settings() / "vault.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

// Each segment is trimmed, including ideographic, no-break and line-separator spaces, and empty
// segments left by doubled slashes are dropped; a path with no segment left becomes nullopt, while
// inner spaces and letter case stay. Example: "  prod / web  //db " splits into "  prod ", " web
// ", "" and "db ", which gives "prod/web/db".
TEST(GroupPath, NormalForm) {
  struct {
    std::optional<std::string> in, out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" / //\t/", std::nullopt},
      {"  prod / web  //db ", "prod/web/db"},
      {"\u3000亚洲\u00a0/ 東京", "亚洲/東京"},
      {"a b/C", "a b/C"},
      {"x\u2028", "x"},
  };
  for (auto& c : cases) EXPECT_EQ(normalize_group_path(c.in), c.out) << (c.in ? *c.in : "<none>");
}

TEST_F(Vault, LifecycleCatalogueAndProfile) {
  // Before any vault is created, both queries report false, and unlocking fails with the read
  // error naming the missing file.
  EXPECT_EQ(ok("vault_exists"), false);
  EXPECT_EQ(ok("vault_status"), false);
  EXPECT_EQ(err("vault_unlock", {{"master", "x"}}),
            Json("读取 Vault 失败: " + (home.settings() / "vault.json").string()));
  // Sessions are not frozen before a vault exists.
  EXPECT_NE(err("pty_write", {{"id", 99}, {"data", "aA=="}}), Json("Vault 已锁定，会话已冻结；解锁后可继续操作"));

  // Creating also unlocks: status is true right after.
  ok("vault_create", {{"master", "correct horse"}});
  EXPECT_EQ(ok("vault_exists"), true);
  EXPECT_EQ(ok("vault_status"), true);
  EXPECT_EQ(ok("vault_has_recovery"), false);
  EXPECT_EQ(ok("vault_list"), Json::array());
  // A vault with no stored profile reads back as the defaults, and comparing the dump also fixes
  // the member order.
  EXPECT_EQ(ok("vault_profile_get").dump(),
            R"({"groups":[],"terminal":{"preset":"corvane-dark","font_size":13,"font_family":"","overrides":{}}})");
  // The file on disk has no profile member until vault_profile_set runs later in this test.
  auto file = parse_vault_file(vault_text());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kdf.m_cost, 65536u);
  EXPECT_EQ(file->verifier.size(), 44u);
  EXPECT_FALSE(file->profile);

  // Port 0 is stored as 22 and the group is normalised to "prod/web", as the expected summary
  // shows; the custom proxy config is filled with default members.
  Json id = ok("vault_add", {{"label", "web"}, {"host", "10.0.0.5"}, {"port", 0}, {"username", "root"}, {"authKind", "key"},
                             {"secret", "/k/id_ed25519"}, {"passphrase", "pp"}, {"group", " prod // web "}, {"tags", {"a"}},
                             {"proxy", {{"mode", "custom"}, {"config", {{"host", "127.0.0.1"}, {"port", 1080}}}}}});
  ASSERT_TRUE(id.is_string());
  Json list = ok("vault_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":)" + id.dump() +
                R"(,"label":"web","host":"10.0.0.5","port":22,"username":"root","group":"prod/web","tags":[],"proxy":{"mode":"custom","config":{"enabled":false,"proxy_type":"socks5","host":"127.0.0.1","port":1080,"username":null,"password":null}}})");
  EXPECT_EQ(list[0].dump().find("/k/id_ed25519"), std::string::npos);  // no secrets in summaries

  // Argument errors come first, in the order of the keys.
  EXPECT_EQ(err("vault_add", {{"label", "x"}, {"host", "h"}, {"port", 70000}}),
            Json("invalid args `port` for command `vault_add`: invalid value: integer `70000`, expected u16"));
  // All keys before tags are valid, so the reader's message names tags.
  EXPECT_EQ(err("vault_add", {{"label", "x"}, {"host", "h"}, {"port", 1}, {"username", "u"}, {"authKind", "password"},
                              {"secret", "s"}, {"tags", {1}}}),
            Json("invalid args `tags` for command `vault_add`: invalid type: integer `1`, expected a string"));

  // Lock: sessions frozen, catalogue refused, bad ids still get the UUID reader's text first.
  ok("vault_lock");
  // A second lock on an already locked vault still succeeds.
  ok("vault_lock");
  EXPECT_EQ(ok("vault_status"), false);
  EXPECT_EQ(err("vault_has_recovery"), Json({{"code", "VAULT_LOCKED"}, {"message", "请先解锁 Vault"}}));
  EXPECT_EQ(err("vault_list"), Json("Vault 未解锁"));
  EXPECT_EQ(err("vault_profile_get"), Json("Vault 未解锁"));
  // The locked message comes back for id 99 without any session having been spawned.
  EXPECT_EQ(err("pty_write", {{"id", 99}, {"data", "aA=="}}), Json("Vault 已锁定，会话已冻结；解锁后可继续操作"));
  EXPECT_EQ(err("pty_kill", {{"id", 99}}), Json("Vault 已锁定，会话已被冻结，无法关闭；请先解锁"));
  EXPECT_EQ(err("pty_spawn", {{"cols", 80}, {"rows", 24}}), Json("Vault 已锁定，会话已冻结；解锁后可新开本地终端"));
  auto bad_id = err("vault_remove", {{"entryId", "nope"}});
  EXPECT_TRUE(bad_id.get<std::string>().starts_with("invalid UUID")) << bad_id;

  // A wrong password leaves the vault locked.
  EXPECT_EQ(err("vault_unlock", {{"master", "wrong"}}), Json("主密码错误"));
  EXPECT_EQ(ok("vault_status"), false);
  ok("vault_unlock", {{"master", "correct horse"}});
  EXPECT_EQ(err("vault_unlock", {{"master", "wrong"}}), Json("主密码错误"));
  EXPECT_EQ(ok("vault_status"), true);  // an open vault stays open

  // Update without a secret keeps the key; no group means ungrouped; no proxy keeps the choice.
  ok("vault_update", {{"entryId", id}, {"label", "web2"}, {"host", "h2"}, {"port", 0}, {"username", "u2"}, {"authKind", "key"}, {"secret", ""}});
  {
    // Reads the shared vault under vault_mu to inspect the decrypted host directly.
    std::lock_guard lk(app.state->vault_mu);
    auto e = get_host(*app.state->vault, *Uuid::parse(id.get<std::string>()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->auth, AuthSpec(auth::KeyFile{"/k/id_ed25519", "pp"}));
    EXPECT_EQ(e->port, 22);
    EXPECT_FALSE(e->group);
    EXPECT_TRUE(e->proxy && std::holds_alternative<proxy_mode::Custom>(*e->proxy));
  }
  // authKind "KEY" does not match "key" exactly, and the check below expects the new secret to be
  // stored as a password; the direct proxy replaces the custom one.
  ok("vault_update", {{"entryId", id}, {"label", "web2"}, {"host", "h2"}, {"port", 2222}, {"username", "u2"}, {"authKind", "KEY"},
                      {"secret", "pw"}, {"proxy", {{"mode", "direct"}}}});
  ok("vault_entry_move", {{"entryId", id}, {"group", "a/b"}});
  list = ok("vault_list");
  EXPECT_EQ(list[0]["group"], "a/b");
  EXPECT_EQ(list[0]["port"], 2222);
  EXPECT_EQ(list[0]["proxy"].dump(), R"({"mode":"direct"})");
  {
    std::lock_guard lk(app.state->vault_mu);
    EXPECT_EQ(get_host(*app.state->vault, *Uuid::parse(id.get<std::string>()))->auth, AuthSpec(auth::Password{"pw"}));
  }
  // A fresh v4 id is absent: moving it fails with the not-found text, while removing it succeeds
  // and leaves the list unchanged.
  std::string missing = Uuid::new_v4().to_string();
  EXPECT_EQ(err("vault_entry_move", {{"entryId", missing}, {"group", "x"}}), Json("条目不存在: " + missing));
  ok("vault_remove", {{"entryId", missing}});
  EXPECT_EQ(ok("vault_list").size(), 1u);

  // Profile: unknown keys dropped, color null, ill-formed refused even while locked.
  ok("vault_profile_set", {{"profile", {{"groups", {{{"path", "a"}, {"junk", 1}}}}, {"x", 2}}}});
  EXPECT_EQ(ok("vault_profile_get").dump(),
            R"({"groups":[{"path":"a","color":null}],"terminal":{"preset":"corvane-dark","font_size":13,"font_family":"","overrides":{}}})");
  // font_size must be an integer that fits in 16 bits, so 13.5 is refused with the reader's text.
  EXPECT_EQ(err("vault_profile_set", {{"profile", {{"terminal", {{"font_size", 13.5}}}}}}),
            Json("invalid args `profile` for command `vault_profile_set`: invalid type: floating point `13.5`, expected u16"));
  ok("vault_lock");
  // Even an empty profile is refused while locked.
  EXPECT_EQ(err("vault_profile_set", {{"profile", Json::object()}}), Json("Vault 未解锁"));
  ok("vault_unlock", {{"master", "correct horse"}});
  EXPECT_EQ(ok("vault_profile_get")["groups"][0]["path"], "a");

  // What is on disk opens with a fresh reading.
  auto reread = parse_vault_file(vault_text());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->entries.size(), 1u);
  EXPECT_TRUE(reread->profile);
  // The sealed profile record carries the nil UUID as its id.
  EXPECT_TRUE(reread->profile->id.is_nil());
}

// An entry sealed under a second vault's key is pushed straight into this vault's file and saved.
// vault_list shows only the entry this vault can open, and removing that entry keeps the foreign
// record on disk.
TEST_F(Vault, ForeignEntriesStayHiddenAndKept) {
  ok("vault_create", {{"master", "one"}});
  Json mine = ok("vault_add", {{"label", "a"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"authKind", "password"}, {"secret", "s"}});
  auto other = create_vault("two", home.dir / "other.json");
  ASSERT_TRUE(other);
  HostEntry foreign;
  foreign.id = Uuid::new_v4();
  foreign.label = "foreign";
  foreign.auth = auth::Password{"x"};
  auto sealed = encrypt_host(*other, foreign);
  ASSERT_TRUE(sealed);
  {
    std::lock_guard lk(app.state->vault_mu);
    // Changes the shared vault under vault_mu, then writes it out so the disk holds both records.
    app.state->vault->file.entries.push_back(*sealed);
    ASSERT_TRUE(save_vault_file(*app.state->vault));
  }
  Json list = ok("vault_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], mine);
  ok("vault_remove", {{"entryId", mine}});
  EXPECT_EQ(ok("vault_list"), Json::array());
  auto file = parse_vault_file(vault_text());
  ASSERT_TRUE(file);
  ASSERT_EQ(file->entries.size(), 1u);
  EXPECT_EQ(file->entries[0].id, foreign.id);
  // Only the fact that the update fails with some text is checked.
  EXPECT_FALSE(err("vault_update", {{"entryId", foreign.id.to_string()}, {"label", "l"}, {"host", "h"}, {"port", 1}, {"username", "u"}})
                   .get<std::string>()
                   .empty());
}

// Replacing the settings folder with a regular file makes every save fail with an OS error text.
TEST_F(Vault, WriteFailureKeepsMemoryState) {
  ok("vault_create", {{"master", "pw"}});
  std::filesystem::remove_all(home.settings());
  { std::ofstream(home.settings()) << "not a folder"; }
  auto r = err("vault_add", {{"label", "a"}, {"host", "h"}, {"port", 22}, {"username", "u"}, {"authKind", "password"}, {"secret", "s"}});
  EXPECT_NE(r.get<std::string>().find("(os error "), std::string::npos) << r;
  EXPECT_EQ(ok("vault_list").size(), 1u);  // the change stays in the open vault
  EXPECT_EQ(ok("vault_status"), true);
  // vault_create also fails to write, and the vault already open is not replaced.
  auto c = err("vault_create", {{"master", "other"}});
  EXPECT_NE(c.get<std::string>().find("(os error "), std::string::npos) << c;
  EXPECT_EQ(ok("vault_list").size(), 1u);  // the open vault stays open
}
