/*
 * Exercises reading, writing, saving and loading of the vault file. parse_vault_file takes either
 * a JSON object in any member order, ignoring unknown members, or an array of four or six
 * elements, and it reports failures with the reader's text followed by a line and column. The two
 * writers emit a fixed member order and leave out an absent profile and recovery, and
 * save_vault_file writes through a temporary file and ends with mode 0600. load_vault_file and
 * unlock_vault_file give distinct messages for an unreadable file, text that is not a vault, a
 * wrong password and an excessive memory cost.
 */
#include <gtest/gtest.h>

#include "../support/file_size_cap.hpp"
#include <sys/stat.h>

#include "crypto_support.hpp"
#include "vault/vault.hpp"

namespace corvane {
namespace {

using crypto_test::TempDir;

// Builds a JSON array of n integers where element 0 is `first` and element i is i; salt_text(3, 9)
// gives "[9,1,2]", and the default gives 0 to 31, so salt[31] reads back as 31.
std::string salt_text(int n = 32, int first = 0) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == 0 ? first : i);
  return s + "]";
}

// Object form of the KDF parameters, shared by most cases below.
const std::string kKdf = R"({"salt":)" + salt_text() + R"(,"m_cost":64,"t_cost":1,"p_cost":4})";
// Uses the lowercase hyphenated id, the form the writers emit, so round-trip output can be
// compared to it directly.
const std::string kEntry = R"({"id":"3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","nonce":"n","ct":"c","updated_at":5})";
// Recovery kit object with all of its members.
const std::string kKit = R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"kv","nonce":"kn","wrapped_key":"kw","updated_at":9})";

// members is pasted after the entries array, so it must start with a comma; an empty string gives
// the four-member vault with one entry.
std::string vault_with(const std::string& members) {
  return R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[)" + kEntry + "]" + members + "}";
}

TEST(VaultFileReader, AcceptsEveryForm) {
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const VaultFile&)> check;
  };
  auto id = *Uuid::parse("3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b");
  std::vector<Case> cases = {
      {"plain", vault_with(""),
       [&](const VaultFile& f) {
         EXPECT_EQ(f.version, 1u);
         EXPECT_EQ(f.kdf.salt[31], 31);
         EXPECT_EQ(f.kdf.m_cost, 64u);
         EXPECT_EQ(f.verifier, "v");
         ASSERT_EQ(f.entries.size(), 1u);
         EXPECT_EQ(f.entries[0].id, id);
         EXPECT_FALSE(f.profile);
         EXPECT_FALSE(f.recovery);
       }},
      {"other order, extra members, duplicated unknown key",
       R"({"note":{"x":[1,{"y":null}]},"entries":[],"verifier":"v","kdf":)" + kKdf + R"(,"note":1,"version":7})",
       [](const VaultFile& f) {
         // Unknown members are skipped whatever their value, even when repeated, and version 7 is
         // kept.
         EXPECT_EQ(f.version, 7u);
         EXPECT_TRUE(f.entries.empty());
       }},
      {"null profile and recovery", vault_with(R"(,"profile":null,"recovery":null)"),
       [](const VaultFile& f) {
         EXPECT_FALSE(f.profile);
         EXPECT_FALSE(f.recovery);
       }},
      {"profile and kit", vault_with(R"(,"profile":)" + kEntry + R"(,"recovery":)" + kKit),
       [](const VaultFile& f) {
         ASSERT_TRUE(f.profile && f.recovery);
         EXPECT_EQ(f.recovery->wrapped_key, "kw");
         EXPECT_EQ(f.recovery->updated_at, 9u);
       }},
      {"array form, 4", "[1," + kKdf + R"(,"v",[]])", [](const VaultFile& f) { EXPECT_FALSE(f.profile); }},
      {"array form, 6 with nested arrays",
       R"([2,[)" + salt_text() + R"(,64,1,4],"v",[["3F2A5C1E8B7D4E6F9A0B1C2D3E4F5A6B","n","c",18446744073709551615]],null,)" + kKit + "]",
       [&](const VaultFile& f) {
         // In array form the kdf and each entry may also be arrays, in the order salt, m_cost,
         // t_cost, p_cost and id, nonce, ct, updated_at; the null fifth element leaves the profile
         // absent.
         EXPECT_EQ(f.version, 2u);
         ASSERT_EQ(f.entries.size(), 1u);
         EXPECT_EQ(f.entries[0].id, id);
         // 18446744073709551615 is UINT64_MAX, the largest stamp that can be read.
         EXPECT_EQ(f.entries[0].updated_at, UINT64_MAX);
         EXPECT_FALSE(f.profile);
         EXPECT_TRUE(f.recovery);
       }},
      {"id forms", R"({"version":4294967295,"kdf":)" + kKdf + R"(,"verifier":"","entries":[)" +
                       R"({"id":"{3F2A5C1E-8B7D-4E6F-9A0B-1C2D3E4F5A6B}","nonce":"","ct":"","updated_at":0},)" +
                       R"({"id":"urn:uuid:3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","nonce":"","ct":"","updated_at":0},)" +
                       R"({"id":"3f2a5c1e8b7d4e6f9a0b1c2d3e4f5a6b","nonce":"","ct":"","updated_at":0}]})",
       [&](const VaultFile& f) {
         // Braced uppercase, urn:uuid:-prefixed and bare 32-digit ids all parse to the same id.
         ASSERT_EQ(f.entries.size(), 3u);
         for (const auto& e : f.entries) EXPECT_EQ(e.id, id);
         // 4294967295 is UINT32_MAX; one more is refused in the next test.
         EXPECT_EQ(f.version, UINT32_MAX);
       }},
      {"white space around", " \t\r\n" + vault_with("") + " \n\t\r ", [](const VaultFile&) {}},
      {"escapes in strings", R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"a\u00e9\n\"","entries":[]})",
       [](const VaultFile& f) { EXPECT_EQ(f.verifier, "a\xc3\xa9\n\""); }},
  };
  for (const auto& c : cases) {
    auto r = parse_vault_file(c.text);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message();
    c.check(*r);
  }
}

// Every case must fail, and a non-empty error pins the exact message, whose column counts
// characters from 1 and is 0 for empty input. Example: a three-element array is 3 + kKdf.size() +
// 5 characters long, so the length error points at its closing bracket, column kKdf.size() + 8.
TEST(VaultFileReader, RefusesWholeFile) {
  struct Case {
    std::string text;
    std::string error;  // exact text, or empty when only the failure matters
  };
  // Opening text that leaves the salt value to be appended by each salt case.
  const std::string bad_salt = R"({"version":1,"kdf":{"salt":)";
  // A byte-order mark fails at column 1, text after a complete vault fails even when it is valid
  // JSON, a salt must hold exactly 32 integers from 0 to 255, and version must be a plain integer
  // within 32 bits. The 256 case fails at column 31: bad_salt is 27 characters, the bracket is the
  // 28th and the three digits end at the 31st.
  std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF" + vault_with(""), "expected value at line 1 column 1"},
      {vault_with("") + " {}", "trailing characters at line 1 column " + std::to_string(vault_with("").size() + 2)},
      {vault_with("") + "x", ""},
      {vault_with(","), ""},  // trailing comma
      {"null", "invalid type: null, expected struct VaultFile at line 1 column 4"},
      {R"("vault")", ""},
      {"7", ""},
      {R"({"version":1,"verifier":"v","entries":[]})", "missing field `kdf` at line 1 column 41"},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","verifier":"w","entries":[]})", ""},
      {vault_with(R"(,"kdf":)" + kKdf), ""},
      {vault_with(R"(,"profile":null,"profile":null)"), ""},
      {"[1," + kKdf + R"(,"v"])", "invalid length 3, expected struct VaultFile with 6 elements at line 1 column " +
                                      std::to_string(kKdf.size() + 8)},
      {"[1," + kKdf + R"(,"v",[],null,null,null])", ""},
      {bad_salt + salt_text(31) + R"(,"m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})", ""},
      {bad_salt + salt_text(33) + R"(,"m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})", ""},
      {bad_salt + salt_text(32, 256) + R"(,"m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})",
       "invalid value: integer `256`, expected u8 at line 1 column 31"},
      {bad_salt + salt_text(32, -1) + R"(,"m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})", ""},
      {bad_salt + R"("AAAA","m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})", ""},
      {bad_salt + R"({},"m_cost":64,"t_cost":1,"p_cost":4},"verifier":"v","entries":[]})", ""},
      {R"({"version":1.0,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[]})", ""},
      {R"({"version":1e3,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[]})", ""},
      {R"({"version":-1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[]})", ""},
      {R"({"version":"1","kdf":)" + kKdf + R"(,"verifier":"v","entries":[]})",
       R"(invalid type: string "1", expected u32 at line 1 column 14)"},
      {R"({"version":4294967296,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[]})", ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":null,"entries":[]})", ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":5,"entries":[]})", ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":null})", ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[null]})", ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[{"id":"3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","nonce":"n","ct":"c"}]})",
       ""},
      {R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[["3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","n","c",1,2]]})", ""},
      {vault_with(R"(,"recovery":{"version":1})"), ""},
  };
  // Ids that are one digit short, hyphenated at the wrong place, closed by the wrong bracket,
  // prefixed in uppercase, non-hex or empty are refused.
  for (const char* bad_id : {"3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6", "3f2a5c1e8-b7d-4e6f-9a0b-1c2d3e4f5a6b",
                             "{3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b]", "URN:UUID:3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b",
                             "3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6g", ""}) {
    cases.push_back({R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[{"id":")" + bad_id +
                         R"(","nonce":"n","ct":"c","updated_at":1}]})",
                     ""});
  }
  // Stamps must be unsigned 64-bit integers, so negative, fractional, 2^64, exponent and null
  // forms all fail.
  for (const char* bad_stamp : {"-1", "1.5", "18446744073709551616", "1e2", "null"}) {
    cases.push_back({R"({"version":1,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[{"id":"3f2a5c1e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","nonce":"n","ct":"c","updated_at":)" +
                         bad_stamp + "}]}",
                     ""});
  }
  for (const auto& c : cases) {
    auto r = parse_vault_file(c.text);
    ASSERT_FALSE(r) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    } else {
      // Messages without a pinned text must still carry a position.
      EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << r.error().message();
    }
  }
}

// Repeated known keys fail and name the field, with column 22 being the closing quote of the
// second "version". A seven-element array fails on the extra element as trailing characters rather
// than as a length error.
TEST(VaultFileReader, DuplicateKnownKeyNamesTheField) {
  auto r = parse_vault_file(R"({"version":1,"version":2})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "duplicate field `version` at line 1 column 22");
  auto s = parse_vault_file("[1," + kKdf + R"(,"v",[],null,null,null])");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("trailing characters", 0), 0u) << s.error().message();
}

// ---- writing ----

TEST(VaultFileWriter, EmptyVaultHasExactlyFourMembers) {
  VaultFile f;
  // The expected text below shows what cheap_params(0) holds; setting salt[1] to 255 makes one
  // byte differ from its neighbours in the output.
  f.kdf = crypto_test::cheap_params(0);
  f.kdf.salt[1] = 255;
  f.verifier = "AAAA";
  // With profile and recovery absent, only four members are written, version first; version is 1
  // without being set here.
  std::string compact = vault_file_to_compact(f);
  EXPECT_EQ(compact, R"({"version":1,"kdf":{"salt":[0,255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                     R"("m_cost":64,"t_cost":1,"p_cost":4},"verifier":"AAAA","entries":[]})");
  // Pretty output indents by two spaces, puts each array element on its own line, writes an empty
  // array as [] and ends without a newline.
  std::string pretty = vault_file_to_pretty(f);
  std::string expected = "{\n  \"version\": 1,\n  \"kdf\": {\n    \"salt\": [\n      0,\n      255,\n";
  for (int i = 2; i < 32; ++i) expected += "      0,\n";
  expected.replace(expected.size() - 2, 2, "\n");  // the last salt number has no comma
  expected += "    ],\n    \"m_cost\": 64,\n    \"t_cost\": 1,\n    \"p_cost\": 4\n  },\n"
              "  \"verifier\": \"AAAA\",\n  \"entries\": []\n}";
  EXPECT_EQ(pretty, expected);
}

TEST(VaultFileWriter, MatchesBytesWrittenByAnotherImplementation) {
  // vault.json and its compact copy were written by Python's json module from the same record.
  std::string pretty = crypto_test::read_fixture("vault.json");
  std::string compact = crypto_test::read_fixture("vault.compact.json");
  auto f = parse_vault_file(pretty);
  ASSERT_TRUE(f) << f.error().message();
  // Both writers reproduce the text that was read byte for byte, and the compact copy parses to an
  // equal record.
  EXPECT_EQ(vault_file_to_pretty(*f), pretty);
  EXPECT_EQ(vault_file_to_compact(*f), compact);
  auto g = parse_vault_file(compact);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, *f);
}

// Unknown members and a null profile are dropped on writing, and the bare uppercase id comes out
// lowercase and hyphenated, so the output matches kEntry exactly.
TEST(VaultFileWriter, RoundTripsAndNormalisesIds) {
  auto f = parse_vault_file(R"({"x":1,"version":7,"kdf":)" + kKdf +
                            R"(,"verifier":"v","entries":[{"id":"3F2A5C1E8B7D4E6F9A0B1C2D3E4F5A6B","nonce":"n","ct":"c","updated_at":5,"extra":true}],"profile":null})");
  ASSERT_TRUE(f);
  std::string out = vault_file_to_compact(*f);
  EXPECT_EQ(out, R"({"version":7,"kdf":)" + kKdf + R"(,"verifier":"v","entries":[)" + kEntry + "]}");
  EXPECT_EQ(*parse_vault_file(out), *f);
  EXPECT_EQ(*parse_vault_file(vault_file_to_pretty(*f)), *f);
}

// ---- saving and loading ----

TEST(VaultFileSave, WritesThroughTempAndRecreatesFolder) {
  TempDir dir;
  auto path = dir.path / "settings" / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  // The saved bytes are the pretty form, no temporary file is left in the folder, and the file is
  // readable and writable by its owner only.
  ASSERT_TRUE(save_vault_file(v));
  EXPECT_EQ(crypto_test::slurp(path), vault_file_to_pretty(v.file));
  EXPECT_EQ(test::temp_files_in(dir.path / "settings"), std::vector<std::string>{});
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the folder is removed, saving must create it again.
  std::filesystem::remove_all(dir.path / "settings");
  ASSERT_TRUE(save_vault_file(v));
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Each failure below leaves the earlier file and the in-memory record as they were, with no
// temporary file left behind.
TEST(VaultFileSave, FailuresLeaveTheFileAndTheVault) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  auto v = crypto_test::cheap_vault(path);
  ASSERT_TRUE(save_vault_file(v));
  const std::string before = crypto_test::slurp(path);
  v.file.verifier = "changed";

  // The temporary file cannot be written whole.
  {
    // The cap holds only inside this block, and the pretty vault text is longer than 64 bytes.
    test::FileSizeCap cap(64);
    auto r = save_vault_file(v);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("(os error "), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(crypto_test::slurp(path), before);
  EXPECT_EQ(v.file.verifier, "changed");
  EXPECT_EQ(test::temp_files_in(dir.path), std::vector<std::string>{});

  // The folder cannot be created.
  auto blocked = crypto_test::cheap_vault(dir.path / "vault.json" / "sub" / "vault.json");
  auto b = save_vault_file(blocked);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("(os error "), std::string::npos);

  // The rename cannot replace the target.
  auto target = dir.path / "busy" / "vault.json";
  // A non-empty folder sits where the file should go, so renaming the temporary file onto it fails
  // and the folder survives; once the folder is removed, the same save succeeds, and neither
  // attempt leaves a temporary file.
  std::filesystem::create_directories(target / "inside");
  auto busy = crypto_test::cheap_vault(target);
  auto c = save_vault_file(busy);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("(os error "), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  std::filesystem::remove_all(target);
  EXPECT_EQ(test::temp_files_in(dir.path / "busy"), std::vector<std::string>{});
  ASSERT_TRUE(save_vault_file(busy));
  EXPECT_EQ(test::temp_files_in(dir.path / "busy"), std::vector<std::string>{});
}

TEST(VaultFileLoad, MessagesOfTheUnlockPath) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  // A missing file and a file starting with a UTF-16 byte-order mark both give the read error with
  // the path, while readable text that is not a vault gives the distinct format message.
  auto missing = load_vault_file(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读取 Vault 失败: " + path.string());

  std::ofstream(path) << "\xff\xfe{";
  auto utf16 = load_vault_file(path);
  ASSERT_FALSE(utf16);
  EXPECT_EQ(utf16.error().message(), "读取 Vault 失败: " + path.string());

  std::ofstream(path, std::ios::trunc) << "not json";
  auto garbage = load_vault_file(path);
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "Vault 文件格式损坏");

  // create_vault uses the full cost of 65536. The password is case sensitive, and the right one
  // yields the same file and encryption key as the created vault.
  auto made = create_vault("master", path);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->file.kdf.m_cost, 65536u);
  EXPECT_TRUE(made->file.entries.empty());
  auto wrong = unlock_vault_file(path, "Master");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "主密码错误");
  auto right = unlock_vault_file(path, "master");
  ASSERT_TRUE(right) << right.error().message();
  EXPECT_EQ(right->file, made->file);
  EXPECT_EQ(right->keys.enc_key, made->keys.enc_key);

  // A file asking for absurd costs is refused before anything is allocated.
  VaultFile greedy = made->file;
  greedy.kdf.m_cost = 0xFFFFFFFF;
  std::ofstream(path, std::ios::trunc) << vault_file_to_pretty(greedy);
  auto refused = unlock_vault_file(path, "master");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "KDF 失败: MemoryTooMuch");
}

TEST(VaultFileLoad, OpensVaultWrittenByAnotherImplementation) {
  TempDir dir;
  auto path = dir.path / "vault.json";
  std::ofstream(path) << crypto_test::read_fixture("vault.json");
  auto plain = nlohmann::json::parse(crypto_test::read_fixture("vault.plain.json"));
  // The master password comes from the plain-text companion record, and both of its entries are
  // present after unlocking.
  auto v = unlock_vault_file(path, plain["master"].get<std::string>());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->file.entries.size(), 2u);
}

TEST(VaultFilePath, IsVaultJsonInTheSettingsFolder) {
  auto p = vault_file_path();
  EXPECT_EQ(p.filename(), "vault.json");
  EXPECT_EQ(p.parent_path().filename(), ".tarnel-gui");
}

}  // namespace
}  // namespace corvane
