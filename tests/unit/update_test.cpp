// The updater's offline pieces: minisign checks against signatures made by the minisign command, the
// version order, the manifest and service-reply readers, the publication date text and the staged install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "../support/minisign_key.hpp"
#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/service_check.hpp"
#include "update/version.hpp"

namespace corvane::update {
namespace {

// Views the string's bytes as the span that verify takes, without copying; the string must outlive
// the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Both keys are made once for the whole suite and freed after its last test.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test::MinisignKey;
    other_ = new test::MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }
  // Every test stops at once if either key could not be made, so a missing minisign shows as one
  // clear failure.
  void SetUp() override { ASSERT_TRUE(key_->ok && other_->ok) << "minisign could not make a key"; }
  static test::MinisignKey* key_;
  static test::MinisignKey* other_;
};
test::MinisignKey* MinisignTest::key_ = nullptr;
test::MinisignKey* MinisignTest::other_ = nullptr;

// Both signature forms must verify: the prehashed one and the legacy one, with the prehashed flag
// matching the form. The payload exceeds 100000 bytes, so more than a short buffer is signed.
TEST_F(MinisignTest, HashedAndLegacySignaturesVerify) {
  std::string payload = "\x7f" "ELF new build\n" + std::string(100000, 'x');
  auto key = parse_public_key(key_->public_key());
  ASSERT_TRUE(key) << key.error().message();
  for (bool legacy : {false, true}) {
    auto sig = parse_signature(key_->sign(payload, legacy));
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "corvane test");
    auto r = verify(bytes(payload), *sig, *key);
    EXPECT_TRUE(r) << (legacy ? "legacy: " : "hashed: ") << r.error().message();
  }
  // The bare base64 line of the key reads the same as the whole file.
  std::string text = key_->public_key();
  // Everything after the first newline is the bare key line, which must parse to the same key
  // bytes as the whole text.
  auto line = text.substr(text.find('\n') + 1);
  auto bare = parse_public_key(line);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->key, key->key);
}

// Each failure has its own message: changed payload bytes or an extra byte fail the signature, a
// key with another id fails the id check, and an edited trusted comment fails its own signature
// check.
TEST_F(MinisignTest, TamperedPayloadWrongKeyAndChangedCommentAreRefused) {
  std::string payload = "the real program";
  auto key = parse_public_key(key_->public_key());
  auto other = parse_public_key(other_->public_key());
  ASSERT_TRUE(key && other);
  for (bool legacy : {false, true}) {
    std::string text = key_->sign(payload, legacy);
    auto sig = parse_signature(text);
    ASSERT_TRUE(sig);

    std::string tampered = payload;
    // Flips the low bit of the fourth byte, a one-bit change that must still be caught.
    tampered[3] ^= 1;
    EXPECT_EQ(verify(bytes(tampered), *sig, *key).error().message(), "签名校验失败");
    EXPECT_EQ(verify(bytes(payload + "!"), *sig, *key).error().message(), "签名校验失败");

    EXPECT_EQ(verify(bytes(payload), *sig, *other).error().message(), "签名的密钥 ID 与更新公钥不符");
    // Same key id, other key: the signature itself fails.
    PublicKey forged = *other;
    // Giving the other key the right key id gets past the id check, so the signature check itself
    // must refuse.
    forged.key_id = key->key_id;
    EXPECT_EQ(verify(bytes(payload), *sig, forged).error().message(), "签名校验失败");

    // Replaces 12 characters, the length of "corvane test", so only the case of one word changes.
    // The text still parses, but the trusted comment's signature no longer matches.
    auto changed = parse_signature(std::string(text).replace(text.find("corvane test"), 12, "corvane TEST"));
    ASSERT_TRUE(changed);
    EXPECT_EQ(verify(bytes(payload), *changed, *key).error().message(), "可信注释的签名校验失败");
  }
}

// A public key needs its complete base64 line: empty text, a comment alone, a truncated or
// non-base64 line and the same line with one prefix character changed are refused. Signatures are
// refused when empty, lacking lines, too short, or lacking the untrusted or trusted comment
// prefix; CRLF line endings are accepted.
TEST(Minisign, MalformedTextsAreRefused) {
  const std::string good_line = "RWTMxi9p/QK6f7iBcwwC1kDsG2+yXDEcpY1tKIJHvyZgoSZy65Ve+UBy";
  EXPECT_TRUE(parse_public_key(good_line));
  const char* bad_keys[] = {"", "untrusted comment: only a comment\n", "RWTMxi9p", "not base64 at all!!",
                            "RUTMxi9p/QK6f7iBcwwC1kDsG2+yXDEcpY1tKIJHvyZgoSZy65Ve+UBy"};
  for (const char* k : bad_keys) EXPECT_FALSE(parse_public_key(k)) << k;

  const char* bad_sigs[] = {
      "",
      "untrusted comment: x\n",
      "untrusted comment: x\nRWQ=\ntrusted comment: t\nAAAA\n",
      "comment: x\nRUTMxi9p/QK6f4OOcM05WqoVvgxqld1sBLq+ebWEzp+aob6uzmQEqYI3RbXK0w8y5c7UwsxooAZaYcTo9bFuJ1nACXtnZKqy5As=\n"
      "trusted comment: t\n"
      "rIaky5+9qP82ZZ2XC2EI0xmCaH4d6Sd9/8/D56hy9rx3UyaLGEhTT2lCL4KqE54aYVskE5KC4ZAlq8FjvHpUDg==\n",
      "untrusted comment: x\nRUTMxi9p/QK6f4OOcM05WqoVvgxqld1sBLq+ebWEzp+aob6uzmQEqYI3RbXK0w8y5c7UwsxooAZaYcTo9bFuJ1nACXtnZKqy5As=\n"
      "no trusted prefix\n"
      "rIaky5+9qP82ZZ2XC2EI0xmCaH4d6Sd9/8/D56hy9rx3UyaLGEhTT2lCL4KqE54aYVskE5KC4ZAlq8FjvHpUDg==\n",
  };
  for (const char* s : bad_sigs) EXPECT_FALSE(parse_signature(s)) << s;
  EXPECT_TRUE(parse_signature(
      "untrusted comment: x\r\nRUTMxi9p/QK6f4OOcM05WqoVvgxqld1sBLq+ebWEzp+aob6uzmQEqYI3RbXK0w8y5c7UwsxooAZaYcTo9bFuJ1nACXtnZKqy5As=\r\n"
      "trusted comment: t\r\n"
      "rIaky5+9qP82ZZ2XC2EI0xmCaH4d6Sd9/8/D56hy9rx3UyaLGEhTT2lCL4KqE54aYVskE5KC4ZAlq8FjvHpUDg==\r\n"));
}

// Numeric parts compare as numbers (0.1.10 above 0.1.9), and a pre-release sorts below its
// release. Numeric identifiers compare as numbers and sort below alphanumeric ones, a shorter
// pre-release below a longer one with the same start, and build metadata is ignored.
TEST(Version, OrderAndRefusals) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  const Case cases[] = {
      {"0.1.2", "0.1.2", 0},       {"0.1.3", "0.1.2", 1},          {"0.2.0", "0.1.9", 1},
      {"1.0.0", "0.99.99", 1},     {"0.1.10", "0.1.9", 1},         {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0-beta", 1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a), b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    auto ord = *a <=> *b;
    // Folds the ordering into -1, 0 or 1 to compare with the row.
    int got = ord < 0 ? -1 : ord > 0 ? 1 : 0;
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
  }
  // Refused: anything but three parts, a leading v, space or minus, leading zeros, an empty
  // pre-release or build part, a non-numeric or empty part, and a number too large to hold.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", " 1.2.3", "1.2.3-", "1.2.3-01",
                          "1.2.3+", "1..3", "-1.2.3", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// The hour is unpadded, the fraction keeps its digits without trailing zeros but at least one, and
// the offset prints as ±hh:mm:ss. Digits beyond nine are cut, so .0000000001 becomes .0.
// Lower-case t and z and a space separator are accepted, and -00:00 renders as +00:00:00.
TEST(PubDate, RendersAsTheCommandReportsIt) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"2025-03-01T08:05:00Z", "2025-03-01 8:05:00.0 +00:00:00"},
      {"2025-03-01T18:05:09.250+08:00", "2025-03-01 18:05:09.25 +08:00:00"},
      {"2024-02-29t00:00:00.123456789-05:30", "2024-02-29 0:00:00.123456789 -05:30:00"},
      {"0999-12-31 23:59:59.0000000001z", "0999-12-31 23:59:59.0 +00:00:00"},
      {"2025-01-01T00:00:00-00:00", "2025-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto d = parse_rfc3339(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(render_pub_date(*d), c.out) << c.in;
  }
  // Only year, month and day are set; the rest keep their defaults, which render as midnight at
  // +00:00:00, with the negative year padded to four digits after its sign.
  PubDate neg;
  neg.year = -44;
  neg.month = 3;
  neg.day = 15;
  EXPECT_EQ(render_pub_date(neg), "-0044-03-15 0:00:00.0 +00:00:00");
  // Refused: a missing time or zone, month 13, a leap day in a non-leap year, hour 24, minute 60,
  // an empty fraction, a one-digit offset hour, trailing text and a two-digit year.
  for (const char* bad : {"", "2025-03-01", "2025-03-01T08:05:00", "2025-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T08:60:00Z", "2025-03-01T08:05:00.Z",
                          "2025-03-01T08:05:00+8:00", "2025-03-01T08:05:00Zjunk", "25-03-01T08:05:00Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// Unknown keys are ignored, platforms and pub_date are optional, and pub_date may be null.
TEST(Manifest, ReadsTheFormatAndRefusesBadOnes) {
  auto m = parse_manifest(R"({"version":"0.2.0","notes":"fixes","pub_date":"2025-03-01T08:05:00Z","extra":1,
    "platforms":{"linux-x86_64":{"url":"https://x/c","signature":"sig"},"windows-x86_64":{"url":"u","signature":"s"}}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, "0.2.0");
  EXPECT_EQ(m->notes, "fixes");
  ASSERT_TRUE(m->pub_date);
  EXPECT_EQ(m->platforms.at("linux-x86_64").url, "https://x/c");

  auto minimal = parse_manifest(R"({"version":"1.0.0"})");
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->platforms.empty());
  EXPECT_FALSE(minimal->pub_date);
  EXPECT_TRUE(parse_manifest(R"({"version":"1.0.0","pub_date":null})"));

  struct Bad {
    const char* text;
    const char* error;
  };
  // Positions count from 1: `{"version":"1.0"}` is reported at column 16, the closing quote of the
  // bad value, and the duplicate key at column 28, the closing quote of the second "version".
  // Duplicate platforms, a platform without signature, null notes, trailing text and a leading BOM
  // are refused with the common prefix.
  const Bad bad[] = {
      {R"({})", "更新清单无效: missing field `version` at line 1 column 2"},
      {R"({"version":"1.0"})", "更新清单无效: invalid version `1.0` at line 1 column 16"},
      {R"({"version":"1.0.0","version":"1.0.1"})", "更新清单无效: duplicate field `version` at line 1 column 28"},
      {R"({"version":"1.0.0","pub_date":"yesterday"})", "更新清单无效: invalid pub_date `yesterday` at line 1 column 41"},
      {R"({"version":"1.0.0","platforms":{"a":{"url":"u","signature":"s"},"a":{"url":"u","signature":"s"}}})", nullptr},
      {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", nullptr},
      {R"({"version":"1.0.0","notes":null})", nullptr},
      {R"({"version":"1.0.0"} x)", nullptr},
      {"\xEF\xBB\xBF{\"version\":\"1.0.0\"}", nullptr},
  };
  for (const auto& b : bad) {
    auto r = parse_manifest(b.text);
    ASSERT_FALSE(r) << b.text;
    if (b.error) EXPECT_EQ(r.error().message(), b.error);
    else EXPECT_TRUE(r.error().message().starts_with("更新清单无效: ")) << r.error().message();
  }
}

// An empty object gives defaults: no update and an empty version. Unknown keys are ignored. Null
// release_notes, a duplicate key, a string for a boolean, two values, truncated text and empty
// text are refused.
TEST(ServiceCheck, ReplyReader) {
  auto empty = parse_update_check_response("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_update);
  EXPECT_EQ(empty->latest_version, "");

  auto full = parse_update_check_response(
      R"({"latest_version":"0.2.0","has_update":true,"download_url":"https://d","release_notes":"n","force_update":true,"x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->has_update && full->force_update);
  EXPECT_EQ(full->download_url, "https://d");

  for (const char* bad : {R"({"has_update":true,"release_notes":null})", R"({"has_update":true,"has_update":false})",
                          R"({"has_update":"yes"})", "{} {}", "[", ""})
    EXPECT_FALSE(parse_update_check_response(bad)) << bad;
}

// Each test gets a fresh directory holding a 0755 executable, removed afterwards; entries() counts
// what the directory holds, to show that no temporary file is left behind.
class StagedInstall : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  std::filesystem::path exe;
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-install-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns it, and the path copies it.
    dir = mkdtemp(tmpl);
    exe = dir / "corvane";
    test::spit(exe, "old program");
    ::chmod(exe.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  size_t entries() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
  }
};

// The staged file is created 0600 and takes writes in pieces. check then sees the whole content
// while the executable is still untouched. install puts the new content in place with the
// executable's 0755 mode and leaves only one entry in the directory.
TEST_F(StagedInstall, ReplacesWithTheExecutablesModeAtomically) {
  auto st = StagedFile::create(exe);
  ASSERT_TRUE(st) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(st->temp_path().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u) << "nothing may run the unchecked download";
  ASSERT_TRUE(st->write("new "));
  ASSERT_TRUE(st->write("program"));
  std::string seen;
  ASSERT_TRUE(st->check([&](std::span<const uint8_t> b) -> Result<void> {
    seen.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }));
  EXPECT_EQ(seen, "new program");
  EXPECT_EQ(test::slurp(exe), "old program");
  ASSERT_TRUE(st->install());
  EXPECT_EQ(test::slurp(exe), "new program");
  ASSERT_EQ(::stat(exe.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  EXPECT_EQ(entries(), 1u);
}

// A staged file whose check fails and which then goes out of scope leaves the executable as it was
// and no temporary file. create refuses a missing path, a directory and, unless running as root, a
// folder it cannot write.
TEST_F(StagedInstall, FailureLeavesTheExecutableAndNoTemporaryFile) {
  {
    auto st = StagedFile::create(exe);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->write("half a program"));
    auto r = st->check([](std::span<const uint8_t>) -> Result<void> { return fail("签名校验失败"); });
    EXPECT_FALSE(r);
  }
  EXPECT_EQ(test::slurp(exe), "old program");
  EXPECT_EQ(entries(), 1u);

  EXPECT_FALSE(StagedFile::create(dir / "missing"));
  EXPECT_FALSE(StagedFile::create(dir));  // a folder is no executable
  ::chmod(dir.c_str(), 0500);
  if (::geteuid() != 0) {
    EXPECT_FALSE(StagedFile::create(exe)) << "an unwritable folder refuses before downloading";
  }
  ::chmod(dir.c_str(), 0700);
}

// What an update cut short left beside the executable goes; a download still being written, a link and
// anything not named after the executable stay.
TEST_F(StagedInstall, StaleTemporaryFilesAreRemovedLiveOnesKept) {
  // A staged file being written stays live while cleanup runs. Only regular files named after the
  // executable with the update prefix and a non-empty suffix go. An empty suffix, another stem, a
  // missing leading dot, a different word and a symlink with a matching name all stay, and the
  // link's target is untouched.
  auto live = StagedFile::create(exe);
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->write("half"));
  test::spit(dir / "elsewhere", "not ours");
  std::filesystem::create_symlink(dir / "elsewhere", dir / ".corvane.update-link00");
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".corvane.update-a1B2c3", true},
      {".corvane.update-zzzzzz", true},
      {"corvane.update-a1B2c3", false},
      {".other.update-a1B2c3", false},
      {".corvane.update-", false},
      {".corvane.updated", false},
  };
  for (const auto& c : cases) test::spit(dir / c.name, "stale");
  remove_stale_staged_files(exe);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::exists(live->temp_path())) << "a download being written stays";
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".corvane.update-link00"));
  EXPECT_EQ(test::slurp(dir / "elsewhere"), "not ours");
  EXPECT_EQ(test::slurp(exe), "old program");
  // The live staged file still installs after the cleanup, its content replacing the executable.
  ASSERT_TRUE(live->install());
  EXPECT_EQ(test::slurp(exe), "half");
}

}  // namespace
}  // namespace corvane::update
