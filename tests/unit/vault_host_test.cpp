/*
 * Covers one host record from end to end: host_entry_to_json writes it compactly, read_host_entry
 * parses it back, and encrypt_host and encrypt_entry seal it into a vault entry. decrypt_host
 * opens a sealed entry, parses the plaintext, checks that the inner id equals the sealed id and
 * reports the sealed record's updated_at. get_host and upsert_host find and replace hosts among
 * the vault's entries, and upsert also restamps, seals and saves the file. The tests pin accepted
 * and refused forms with their reader messages, what happens when saving or sealing fails, and
 * opening from several threads at once.
 */
#include <gtest/gtest.h>

#include "../support/file_size_cap.hpp"

#include <thread>

#include "crypto_support.hpp"
#include "vault/vault.hpp"

namespace corvane {
namespace {

using crypto_test::TempDir;

const char* kId = "3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";

// Copies the characters as raw bytes, ready for sealing.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Seals `plaintext` as the entry `id` and reads it back as a host.
Result<HostEntry> open_text(const UnlockedVault& v, std::string_view plaintext, const char* id = kId,
                            uint64_t stamp = 4242) {
  // encrypt_entry seals arbitrary bytes, so malformed text can be fed through decrypt_host to
  // reach the reader.
  auto e = encrypt_entry(v, *Uuid::parse(id), bytes(plaintext));
  // The outer stamp replaces whatever the seal set; decrypt_host reports this value instead of the
  // plaintext's own.
  e->updated_at = stamp;
  return decrypt_host(v, *e);
}

// Minimal valid host with password auth and an inner updated_at of 1; members goes before the
// closing brace and must begin with a comma.
std::string host_text(const std::string& members) {
  return std::string(R"({"id":")") + kId + R"(","label":"web","host":"10.0.0.1","port":22,"username":"root",)" +
         R"("auth":{"kind":"password","password":"pw"},"updated_at":1)" + members + "}";
}

// Fills every optional member and includes a quote, non-ASCII text and a newline so that escaping
// shows in the writer output; the key file has no passphrase and the proxy has no password.
HostEntry sample() {
  HostEntry h;
  h.id = *Uuid::parse(kId);
  h.label = "生产 \"web\"";
  h.host = "10.0.0.5";
  h.port = 2222;
  h.username = "root";
  h.auth = auth::KeyFile{"/home/u/.ssh/id", std::nullopt};
  h.group = "prod/web";
  h.tags = {"a", "b"};
  h.notes = "l1\nl2";
  ProxyConfig pc;
  pc.enabled = true;
  pc.proxy_type = ProxyType::Http;
  pc.host = "127.0.0.1";
  pc.port = 8080;
  pc.username = "u";
  h.proxy = proxy_mode::Custom{pc};
  h.updated_at = 77;
  return h;
}

// Members come in this order, with absent ones written as null, [] or ""; the bare uppercase id is
// written lowercase and hyphenated, and the quote in the password is escaped.
TEST(HostEntryJson, WritesElevenMembersCompactly) {
  HostEntry h;
  h.id = *Uuid::parse("3F2A5C1E8B7D4E6F9A0B1C2D3E4F5A6B");
  h.label = "a";
  h.host = "h";
  h.port = 22;
  h.username = "u";
  h.auth = auth::Password{"p\"w"};
  h.updated_at = 5;
  EXPECT_EQ(host_entry_to_json(h),
            std::string(R"({"id":")") + kId +
                R"(","label":"a","host":"h","port":22,"username":"u","auth":{"kind":"password","password":"p\"w"},)"
                R"("group":null,"tags":[],"notes":"","proxy":null,"updated_at":5})");
  // Non-ASCII text is written as it is, while the quote and the newline are escaped.
  EXPECT_EQ(host_entry_to_json(sample()),
            std::string(R"({"id":")") + kId +
                R"(","label":"生产 \"web\"","host":"10.0.0.5","port":2222,"username":"root",)"
                R"("auth":{"kind":"key_file","path":"/home/u/.ssh/id","passphrase":null},"group":"prod/web",)"
                R"("tags":["a","b"],"notes":"l1\nl2","proxy":{"mode":"custom","config":{"enabled":true,)"
                R"("proxy_type":"http","host":"127.0.0.1","port":8080,"username":"u","password":null}},"updated_at":77})");
  // Agent auth writes only its kind, and a direct proxy writes only its mode.
  h.auth = auth::Agent{};
  h.proxy = proxy_mode::Direct{};
  auto text = host_entry_to_json(h);
  EXPECT_NE(text.find(R"("auth":{"kind":"agent"})"), std::string::npos);
  EXPECT_NE(text.find(R"("proxy":{"mode":"direct"})"), std::string::npos);
}

// Sealing sets a new outer stamp, so the round trip equals the original once that stamp is copied
// in, while the plaintext still holds the host's own stamp, 77.
TEST(HostEntryJson, SealedEntryOpensToTheSameRecordWithTheSealedStamp) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  auto h = sample();
  auto e = encrypt_host(v, h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, h.id);
  auto back = decrypt_host(v, *e);
  ASSERT_TRUE(back) << back.error().message();
  h.updated_at = e->updated_at;
  EXPECT_EQ(*back, h);
  auto pt = decrypt_entry(v, *e);
  EXPECT_EQ(pt->view(), host_entry_to_json(sample()));
}

// Each text is sealed under kId with the outer stamp 4242, then opened and checked.
TEST(HostEntryReader, AcceptedForms) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const HostEntry&)> check;
  };
  std::vector<Case> cases = {
      {"optional members missing", host_text(""),
       [](const HostEntry& h) {
         EXPECT_FALSE(h.group);
         EXPECT_TRUE(h.tags.empty());
         EXPECT_EQ(h.notes, "");
         EXPECT_FALSE(h.proxy);
         EXPECT_EQ(h.updated_at, 4242u);  // the sealed record's stamp
         EXPECT_EQ(std::get<auth::Password>(h.auth).password, "pw");
       }},
      {"nulls", host_text(R"(,"group":null,"proxy":null)"), [](const HostEntry& h) { EXPECT_FALSE(h.group || h.proxy); }},
      {"unknown members anywhere",
       host_text(R"(,"x":{"deep":[1,2,{"k":null}]},"proxy":{"mode":"custom","y":1,"config":{"host":"p","port":1,"z":[]}})"),
       [](const HostEntry& h) {
         // Unknown members are skipped at every depth, and a custom config without the optional
         // members gets enabled false, socks5 and no credentials.
         auto& c = std::get<proxy_mode::Custom>(*h.proxy).config;
         EXPECT_FALSE(c.enabled);
         EXPECT_EQ(c.proxy_type, ProxyType::Socks5);
         EXPECT_EQ(c.host, "p");
         EXPECT_FALSE(c.username || c.password);
       }},
      {"kind after password",
       std::string(R"({"updated_at":1,"auth":{"password":"x","kind":"password"},"username":"u","port":0,"host":"h","label":"l","id":")") +
           kId + "\"}",
       [](const HostEntry& h) {
         // The kind tag may follow the variant's own fields.
         EXPECT_EQ(std::get<auth::Password>(h.auth).password, "x");
         EXPECT_EQ(h.port, 0);
       }},
      {"agent with extras",
       std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":65535,"username":"u","auth":{"kind":"agent","password":"x"},"updated_at":18446744073709551615})",
       [](const HostEntry& h) {
         // Fields foreign to the chosen kind are ignored, and the largest port and stamp are
         // accepted.
         EXPECT_TRUE(std::holds_alternative<auth::Agent>(h.auth));
         EXPECT_EQ(h.port, 65535);
       }},
      {"key file, passphrase missing",
       std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":1,"username":"u","auth":{"kind":"key_file","path":"/k"},"updated_at":1})",
       [](const HostEntry& h) { EXPECT_FALSE(std::get<auth::KeyFile>(h.auth).passphrase); }},
      {"key file, passphrase null",
       std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":1,"username":"u","auth":{"kind":"key_file","path":"/k","passphrase":null},"updated_at":1})",
       [](const HostEntry& h) { EXPECT_FALSE(std::get<auth::KeyFile>(h.auth).passphrase); }},
      {"direct with a config", host_text(R"(,"proxy":{"config":{"host":"p","port":1},"mode":"direct"})"),
       [](const HostEntry& h) { EXPECT_TRUE(std::holds_alternative<proxy_mode::Direct>(*h.proxy)); }},
      {"proxy_type as object", host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"proxy_type":{"http":{}}}})"),
       [](const HostEntry& h) { EXPECT_EQ(std::get<proxy_mode::Custom>(*h.proxy).config.proxy_type, ProxyType::Http); }},
      {"proxy_type object with null", host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"proxy_type":{"http":null}}})"),
       [](const HostEntry& h) { EXPECT_EQ(std::get<proxy_mode::Custom>(*h.proxy).config.proxy_type, ProxyType::Http); }},
      {"array form",
       std::string(R"([")") + kId + R"(","l","h",22,"u",["password","pw"],"g",["t"],"n",["global"],3])",
       [](const HostEntry& h) {
         // Array form lists all eleven members in writer order; auth and proxy are arrays led by
         // their tag.
         EXPECT_EQ(h.group, "g");
         EXPECT_EQ(h.tags, std::vector<std::string>{"t"});
         EXPECT_TRUE(std::holds_alternative<proxy_mode::Global>(*h.proxy));
       }},
      {"id forms", std::string(R"({"id":"{3F2A5C1E-8B7D-4E6F-9A0B-1C2D3E4F5A6B}","label":"l","host":"h","port":1,"username":"u","auth":{"kind":"agent"},"updated_at":1})"),
       [](const HostEntry& h) { EXPECT_EQ(h.id.to_string(), kId); }},
      {"white space around", "\n " + host_text("") + " \r\n", [](const HostEntry&) {}},
  };
  for (const auto& c : cases) {
    auto r = open_text(v, c.text, c.what == std::string("id forms") ? kId : kId);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    c.check(*r);
  }
}

// Every refusal must come back as the reader's message alone, one link in the error chain,
// carrying a position; a non-empty prefix must be followed directly by " at line ".
TEST(HostEntryReader, RefusalsCarryTheReaderText) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  const std::string head = std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":1,"username":"u",)";
  struct Case {
    std::string text;
    std::string error;  // prefix of the message; the position follows
  };
  // Optional members may be missing but not null, known keys may not repeat, and variant names are
  // case sensitive. A custom proxy needs a config with host and port, port must be an integer that
  // fits in 16 bits, and the stamp must be unsigned. A proxy_type object with two keys or a
  // numeric value is refused, and so is a lone surrogate escape.
  std::vector<Case> cases = {
      {host_text(R"(,"tags":null)"), "invalid type: null, expected a sequence"},
      {host_text(R"(,"notes":null)"), "invalid type: null, expected a string"},
      {host_text(R"(,"label":"again")"), "duplicate field `label`"},
      {head + R"("auth":{"kind":"password","kind":"password","password":"x"},"updated_at":1})", "duplicate field `kind`"},
      {head + R"("auth":{"kind":"Password","password":"x"},"updated_at":1})",
       "unknown variant `Password`, expected one of `password`, `key_file`, `agent`"},
      {head + R"("auth":{"password":"x"},"updated_at":1})", "missing field `kind`"},
      {head + R"("auth":{"kind":"password"},"updated_at":1})", "missing field `password`"},
      {head + R"("auth":{"kind":"key_file"},"updated_at":1})", "missing field `path`"},
      {head + R"("auth":{"kind":5},"updated_at":1})", "invalid type: integer `5`, expected variant identifier"},
      {head + R"("auth":"password","updated_at":1})", "invalid type: string \"password\", expected internally tagged enum AuthSpec"},
      {head + R"("auth":{"kind":"agent"}})", "missing field `updated_at`"},
      {std::string(R"({"label":"l"})"), "missing field `id`"},
      {host_text(R"(,"proxy":{"mode":"custom"})"), "missing field `config`"},
      {host_text(R"(,"proxy":{"mode":"tunnel"})"), "unknown variant `tunnel`, expected one of `global`, `direct`, `custom`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"port":1}})"), "missing field `host`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p"}})"), "missing field `port`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{}})"), "missing field `host`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"proxy_type":"SOCKS5"}})"),
       "unknown variant `SOCKS5`, expected `socks5` or `http`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"enabled":"yes"}})"),
       "invalid type: string \"yes\", expected a boolean"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","host":"q","port":1}})"), "duplicate field `host`"},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"proxy_type":{"http":{},"socks5":{}}}})"), ""},
      {host_text(R"(,"proxy":{"mode":"custom","config":{"host":"p","port":1,"proxy_type":{"http":1}}})"), ""},
      {std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":65536,"username":"u","auth":{"kind":"agent"},"updated_at":1})",
       "invalid value: integer `65536`, expected u16"},
      {std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":-1,"username":"u","auth":{"kind":"agent"},"updated_at":1})",
       "invalid value: integer `-1`, expected u16"},
      {std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":22.5,"username":"u","auth":{"kind":"agent"},"updated_at":1})",
       "invalid type: floating point `22.5`, expected u16"},
      {std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":"22","username":"u","auth":{"kind":"agent"},"updated_at":1})",
       "invalid type: string \"22\", expected u16"},
      {std::string(R"({"id":")") + kId + R"(","label":"l","host":"h","port":1,"username":"u","auth":{"kind":"agent"},"updated_at":-5})",
       "invalid value: integer `-5`, expected u64"},
      {std::string(R"({"id":")") + kId + R"(","label":5,"host":"h","port":1,"username":"u","auth":{"kind":"agent"},"updated_at":1})",
       "invalid type: integer `5`, expected a string"},
      {host_text("") + "x", "trailing characters"},
      {host_text("") + host_text(""), "trailing characters"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {"null", "invalid type: null, expected struct HostEntry"},
      {std::string(R"([")") + kId + R"(","l","h",22,"u",["agent"],null,[],"",null])", "invalid length 10, expected struct HostEntry with 11 elements"},
      {std::string(R"([")") + kId + R"(","l","h",22,"u",["agent"],null,[],"",null,1,2])", "trailing characters"},
      {std::string(R"({"id":"not-a-uuid","label":"l","host":"h","port":1,"username":"u","auth":{"kind":"agent"},"updated_at":1})"), ""},
      {host_text(R"(,"label":"\ud800")"), ""},
  };
  for (const auto& c : cases) {
    auto r = open_text(v, c.text);
    ASSERT_FALSE(r) << c.text;
    const auto& m = r.error().message();
    EXPECT_EQ(r.error().chain().size(), 1u) << m;  // the reader's text alone, nothing of ours above it
    EXPECT_NE(m.find(" at line "), std::string::npos) << m;
    if (!c.error.empty()) {
      EXPECT_EQ(m.rfind(c.error + " at line ", 0), 0u) << m;
    }
  }
}

TEST(HostEntryReader, ExactPositions) {
  auto r = read_host_entry(R"({"label":"a","label":"b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `label` at line 1 column 20");
  auto m = read_host_entry("{\n  \"label\": \"a\"\n}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing field `id` at line 3 column 1");
  auto t = read_host_entry(host_text("") + " x");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "trailing characters at line 1 column " + std::to_string(host_text("").size() + 2));
}

// The plaintext names kId but is sealed under another id, so opening fails with a message naming
// the sealed id.
TEST(HostEntryReader, InnerIdMustMatchTheSealedRecord) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  auto r = open_text(v, host_text(""), "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "条目 ID 不匹配: 0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
}

// Errors from opening the seal pass through unchanged: a vault with other keys cannot open the
// entry, and an undecodable nonce is reported with the entry id.
TEST(HostEntryReader, OpeningErrorsPassUnchanged) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  auto other = crypto_test::cheap_vault(dir.path / "vault.json", "pw", 8);
  auto e = *encrypt_host(v, sample());
  auto r = decrypt_host(other, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "解密失败（密钥不匹配或数据损坏）");
  e.nonce = "***";
  auto n = decrypt_host(v, e);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), std::string("nonce 解码失败: ") + kId);
}

// a is stored twice, so lookups and replacement meet the first copy and must leave the second one
// alone.
TEST(HostEntries, GetAndUpsert) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  auto a = sample();
  auto b = sample();
  b.id = *Uuid::parse("0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  b.label = "b";
  v.file.entries.push_back(*encrypt_host(v, a));
  v.file.entries.push_back(*encrypt_host(v, b));
  auto a2 = a;
  a2.label = "second copy of a";
  v.file.entries.push_back(*encrypt_host(v, a2));

  // An absent id gives the not-found message naming it.
  auto missing = get_host(v, *Uuid::parse("11111111-1111-4111-8111-111111111111"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "条目不存在: 11111111-1111-4111-8111-111111111111");
  auto got = get_host(v, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->label, a.label);  // the first of two with that id

  // Replacing keeps the position and leaves the duplicate alone.
  auto changed = *got;
  changed.label = "renamed";
  changed.updated_at = 1;
  // Taken before upsert so the new stamp can be bounded: the inner stamp is set to the current
  // time rather than the 1 given, and it is no later than the outer stamp.
  uint64_t before = unix_time_ms();
  ASSERT_TRUE(upsert_host(v, changed));
  ASSERT_EQ(v.file.entries.size(), 3u);
  auto first = decrypt_host(v, v.file.entries[0]);
  EXPECT_EQ(first->label, "renamed");
  EXPECT_EQ(decrypt_host(v, v.file.entries[2])->label, "second copy of a");
  auto inner = read_host_entry(decrypt_entry(v, v.file.entries[0])->view());
  ASSERT_TRUE(inner);
  EXPECT_GE(inner->updated_at, before);  // stamped, whatever it held
  EXPECT_LE(inner->updated_at, v.file.entries[0].updated_at);
  // upsert also saves, so the file holds the pretty form of the updated record.
  EXPECT_EQ(crypto_test::slurp(path), vault_file_to_pretty(v.file));

  // A new id is appended.
  HostEntry c = sample();
  c.id = Uuid::new_v4();
  ASSERT_TRUE(upsert_host(v, c));
  ASSERT_EQ(v.file.entries.size(), 4u);
  EXPECT_EQ(v.file.entries[3].id, c.id);
}

// upsert writes the host back through the writer, so the extra member and the direct proxy's
// config disappear and the default members appear.
TEST(HostEntries, UpsertDropsUnknownMembersAndFillsDefaults) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  auto e = *encrypt_entry(v, *Uuid::parse(kId), bytes(host_text(R"(,"extra":1,"proxy":{"mode":"direct","config":{"host":"x","port":1}})")));
  v.file.entries.push_back(e);
  auto h = get_host(v, *Uuid::parse(kId));
  ASSERT_TRUE(h);
  ASSERT_TRUE(upsert_host(v, *h));
  auto text = std::string(decrypt_entry(v, v.file.entries[0])->view());
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("config"), std::string::npos);
  EXPECT_NE(text.find(R"("group":null,"tags":[],"notes":"","proxy":{"mode":"direct"})"), std::string::npos) << text;
}

TEST(HostEntries, FailedSaveKeepsTheNewEntryInMemory) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  ASSERT_TRUE(save_vault_file(v));
  {
    // The cap is the current size, which holds an empty entry list, so the file with a new entry
    // cannot be written.
    test::FileSizeCap cap(std::filesystem::file_size(path));
    auto r = upsert_host(v, sample());
    ASSERT_FALSE(r);
  }
  // The new entry stays in memory while the file keeps its empty list; a later save succeeds, and
  // the host can be read after unlocking the file again.
  EXPECT_EQ(v.file.entries.size(), 1u);
  EXPECT_TRUE(crypto_test::slurp(path).find("\"entries\": []") != std::string::npos);
  ASSERT_TRUE(save_vault_file(v));
  EXPECT_TRUE(get_host(*unlock_vault_file(path, "pw"), sample().id));
}

TEST(HostEntries, SealingFailureChangesNothing) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  // While broken exists, sealing fails, so upsert returns the sealing error with the entries still
  // empty and no file written.
  crypto_test::FailingRandom broken;
  auto r = upsert_host(v, sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "加密条目失败");
  EXPECT_TRUE(v.file.entries.empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "vault.json"));
}

TEST(HostEntries, OpensHostsSealedByAnotherImplementation) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  std::ofstream(path) << crypto_test::read_fixture("vault.json");
  auto plain = nlohmann::json::parse(crypto_test::read_fixture("vault.plain.json"));
  // The master password comes from the plain record kept with the sealed file.
  auto v = unlock_vault_file(path, plain["master"].get<std::string>());
  ASSERT_TRUE(v);
  for (size_t i = 0; i < 2; ++i) {
    auto h = decrypt_host(*v, v->file.entries[i]);
    ASSERT_TRUE(h) << h.error().message();
    const auto& want = plain["hosts"][i];
    EXPECT_EQ(h->id.to_string(), want["id"].get<std::string>());
    EXPECT_EQ(h->label, want["label"].get<std::string>());
    EXPECT_EQ(h->port, want["port"].get<uint16_t>());
    // The host reports the sealed record's stamp even when its plaintext holds another one.
    EXPECT_EQ(h->updated_at, v->file.entries[i].updated_at);
    // Written back by us, the plaintext is byte for byte the one the other implementation sealed.
    HostEntry copy = *h;
    // With the plaintext's own stamp restored, host_entry_to_json reproduces the sealed plaintext
    // exactly.
    copy.updated_at = want["updated_at"];
    EXPECT_EQ(host_entry_to_json(copy), decrypt_entry(*v, v->file.entries[i])->view());
  }
  // The second host has an enabled HTTP proxy with a username and no password.
  auto second = decrypt_host(*v, v->file.entries[1]);
  auto& cfg = std::get<proxy_mode::Custom>(*second->proxy).config;
  EXPECT_TRUE(cfg.enabled);
  EXPECT_EQ(cfg.proxy_type, ProxyType::Http);
  EXPECT_EQ(cfg.username, "pu");
  EXPECT_FALSE(cfg.password);
}

// Four threads each open all fifty entries of the same vault at once, so all 200 openings must
// succeed.
TEST(HostEntries, ConcurrentOpeningOfOneVault) {
  TempDir dir;
  auto v = crypto_test::cheap_vault(dir.path / "vault.json");
  for (int i = 0; i < 50; ++i) {
    auto h = sample();
    h.id = Uuid::new_v4();
    v.file.entries.push_back(*encrypt_host(v, h));
  }
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (const auto& e : v.file.entries) ok += decrypt_host(v, e).has_value();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace corvane
