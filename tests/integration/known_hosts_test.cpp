// Host-key trust: fingerprints of real sshd keys, known_hosts.json's exact form, the three policies, a changed
// key, concurrent first connections and damaged files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/net_fixtures.hpp"
#include "crypto/base64.hpp"
#include "ssh/known_hosts.hpp"
#include "ssh/transport.hpp"

namespace corvane {
namespace {

using namespace testnet;
namespace fs = std::filesystem;

// Reads the whole file raw; a missing file yields an empty string, since the failed stream
// supplies nothing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates missing parent folders, then writes the text raw, replacing any earlier content.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// value() throws on text that does not decode, ending the test with an error.
std::vector<uint8_t> blob_of(const std::string& b64) { return b64::decode(b64).value(); }

// Two distinct Ed25519 public keys in wire form, and what ssh-keygen prints for them.
const std::string kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIFQq2B0PmseNKJJhdoOUaFEj7IDMjvDISMsKs0O38PSY";
const std::string kFpA = "SHA256:X5bGVDb2nuZHmHQJ8NfoOCtfYrme2SNE4P3z0dWHdIo";
const std::string kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAINj07S6sKHRGPV2P9vVcJ2bAM54Ex7cS0cwhwS8MksQt";

TEST(HostKeyFingerprint, MatchesSshKeygenForAFixedKey) {
  std::string fp = host_key_fingerprint(blob_of(kKeyA));
  EXPECT_EQ(fp, kFpA);
  // 50 characters: "SHA256:" plus 43 characters of unpadded base64 for a 32-byte digest.
  EXPECT_EQ(fp.size(), 50u);
}

// Each key type runs its own sshd. server_key_blob reads the host key over a raw transport, and
// its fingerprint must equal ssh-keygen's for that server's key.
TEST(HostKeyFingerprint, MatchesSshKeygenForRealServerKeysOfEveryType) {
  TempDir tmp;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    SshServer sshd;
    ASSERT_TRUE(sshd.start(tmp.path() / type, type)) << type;
    auto sock = open_transport("127.0.0.1", sshd.port, std::nullopt, 5);
    ASSERT_TRUE(sock) << sock.error().full();
    std::string err;
    auto blob = server_key_blob(std::move(*sock), &err);
    ASSERT_FALSE(blob.empty()) << type << ": " << err;
    std::string fp = host_key_fingerprint(blob);
    EXPECT_EQ(fp, sshd.keygen_fingerprint()) << type;
    EXPECT_EQ(fp.size(), 50u) << type;
  }
}

// ---- the file's form ----

TEST(KnownHostsFile, WrittenForm) {
  // Two-space indent and no trailing newline. Entries are sorted by key, so a"q comes before
  // b.example, and the quote is escaped. Parsing the output gives back an equal store.
  EXPECT_EQ(known_hosts_to_json({}), "{\n  \"entries\": {}\n}");
  KnownHosts two;
  two.entries["b.example:22"] = "SHA256:bbb";
  two.entries["a\"q:2222"] = "SHA256:aaa";
  EXPECT_EQ(known_hosts_to_json(two),
            "{\n  \"entries\": {\n    \"a\\\"q:2222\": \"SHA256:aaa\",\n    \"b.example:22\": \"SHA256:bbb\"\n  }\n}");
  EXPECT_EQ(parse_known_hosts(known_hosts_to_json(two)), two);
}

// Surrounding whitespace and unknown top-level members are tolerated. A one-element array holding
// the entries object is also read, and a host repeated inside entries keeps its last value.
TEST(KnownHostsFile, AcceptedForms) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"{\"entries\":{}}", {}},
      {" \n{\"other\": [1, {\"x\": null}], \"entries\": {\"h:22\": \"SHA256:x\"}, \"more\": 5}\r\n\t",
       {{"h:22", "SHA256:x"}}},
      {"[{\"h:22\": \"SHA256:x\"}]", {{"h:22", "SHA256:x"}}},
      {"{\"entries\": {\"h:22\": \"SHA256:old\", \"h:22\": \"SHA256:new\"}}", {{"h:22", "SHA256:new"}}},
  };
  for (const auto& c : cases) {
    auto r = parse_known_hosts(c.text);
    ASSERT_TRUE(r) << c.text << " -> " << r.error();
    EXPECT_EQ(r->entries, c.want) << c.text;
  }
}

TEST(KnownHostsFile, RefusedForms) {
  // Refused: empty or non-JSON text, no entries member, entries that are not an object, an empty
  // or two-element array, a non-string fingerprint, trailing text, a repeated entries member, a
  // leading byte-order mark, and null.
  for (std::string text : {"", "not json", "{}", "{\"entries\": []}", "[]", "[{}, {}]", "{\"entries\": {\"h:22\": 5}}",
                           "{\"entries\": {}} x", "{\"entries\": {}, \"entries\": {}}", "\xEF\xBB\xBF{\"entries\": {}}",
                           "null"}) {
    EXPECT_FALSE(parse_known_hosts(text)) << text;
  }
}

// ---- the check ----

class HostKeyCheck : public ::testing::Test {
 protected:
  TempDir tmp;
  // Neither folder exists yet, so the first save has to create both.
  fs::path file = tmp.path() / "profile" / ".tarnel-gui" / "known_hosts.json";

  // A load failure is recorded, but an empty store is returned so the test body can go on.
  std::shared_ptr<KnownHostsStore> load() {
    auto s = load_known_hosts(file);
    EXPECT_TRUE(s) << s.error().full();
    return s ? *s : std::make_shared<KnownHostsStore>();
  }
};

TEST_F(HostKeyCheck, FirstUseRecordsThenHoldsTheServerToItsKey) {
  auto store = load();
  auto v = verify_host_key("srv.example", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA));
  EXPECT_TRUE(v.accepted());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(slurp(file), "{\n  \"entries\": {\n    \"srv.example:22\": \"" + kFpA + "\"\n  }\n}");
  // The saved file is readable and writable by its owner alone (0600).
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A later attempt with the same key: accepted, same entries.
  store = load();
  EXPECT_TRUE(verify_host_key("srv.example", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_EQ(parse_known_hosts(slurp(file))->entries.size(), 1u);

  // The same server under another name or port is another entry.
  EXPECT_TRUE(verify_host_key("SRV.example", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_TRUE(verify_host_key("srv.example", 2222, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyB)).accepted());
  auto entries = parse_known_hosts(slurp(file))->entries;
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["srv.example:2222"], host_key_fingerprint(blob_of(kKeyB)));

  // A changed key is refused with both fingerprints, and the file is left byte for byte.
  const std::string before = slurp(file);
  // Refusing twice shows that a Changed verdict writes nothing, so a repeat attempt meets the same
  // pin.
  for (int attempt = 0; attempt < 2; ++attempt) {
    store = load();
    v = verify_host_key("srv.example", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyB));
    EXPECT_EQ(v.kind, HostKeyVerdict::Changed);
    EXPECT_EQ(v.message, "主机指纹已改变（可能存在中间人攻击）\n  已知: " + kFpA + "\n  当前: " +
                             host_key_fingerprint(blob_of(kKeyB)));
    EXPECT_EQ(slurp(file), before);
  }
}

// KnownOnly refuses an unrecorded host with an empty message and writes nothing. AcceptAny accepts
// without recording. Once trust-on-first-use has pinned, KnownOnly accepts that key and reports
// another as Changed.
TEST_F(HostKeyCheck, KnownOnlyAndAcceptAny) {
  auto store = load();
  auto v = verify_host_key("h", 22, *store, HostKeyPolicy::KnownOnly, blob_of(kKeyA));
  EXPECT_EQ(v.kind, HostKeyVerdict::Unknown);
  EXPECT_EQ(v.message, "");
  EXPECT_FALSE(fs::exists(file));

  EXPECT_TRUE(verify_host_key("h", 22, *store, HostKeyPolicy::AcceptAny, blob_of(kKeyA)).accepted());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(store->hosts.entries.empty());

  EXPECT_TRUE(verify_host_key("h", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_TRUE(verify_host_key("h", 22, *store, HostKeyPolicy::KnownOnly, blob_of(kKeyA)).accepted());
  EXPECT_EQ(verify_host_key("h", 22, *store, HostKeyPolicy::KnownOnly, blob_of(kKeyB)).kind, HostKeyVerdict::Changed);
  // AcceptAny does not even look.
  EXPECT_TRUE(verify_host_key("h", 22, *store, HostKeyPolicy::AcceptAny, blob_of(kKeyB)).accepted());
}

// Only entries survive a save: the comment member is read past and dropped, and the new host sorts
// before the old one.
TEST_F(HostKeyCheck, ExtraKeysAreDroppedOnTheNextSave) {
  spit(file, "{\"comment\": \"mine\", \"entries\": {\"old:22\": \"SHA256:o\"}}");
  auto store = load();
  EXPECT_EQ(store->hosts.entries.size(), 1u);
  EXPECT_TRUE(verify_host_key("new", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_EQ(slurp(file), "{\n  \"entries\": {\n    \"new:22\": \"" + kFpA + "\",\n    \"old:22\": \"SHA256:o\"\n  }\n}");
}

// Four stores loaded from the same absent file each pin a different host on its own thread. All
// four entries surviving shows that a save merges with what is on disk instead of writing its own
// snapshot, and twenty rounds raise the odds that saves overlap.
TEST_F(HostKeyCheck, ConcurrentFirstConnectionsKeepBothKeys) {
  for (int round = 0; round < 20; ++round) {
    fs::remove(file);
    std::vector<std::shared_ptr<KnownHostsStore>> stores;
    for (int i = 0; i < 4; ++i) stores.push_back(load());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&, i] {
        verify_host_key("host" + std::to_string(i), 22, *stores[i], HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA));
      });
    for (auto& t : threads) t.join();
    auto entries = parse_known_hosts(slurp(file));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->entries.size(), 4u) << "round " << round;
  }
}

// second was loaded before first pinned, so its copy holds no entry. Its Changed verdict shows the
// check also consults the pin now on disk, and it writes nothing.
TEST_F(HostKeyCheck, APinSavedByAnotherConnectionMeanwhileCounts) {
  auto first = load();
  auto second = load();
  EXPECT_TRUE(verify_host_key("h", 22, *first, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  const std::string before = slurp(file);
  auto v = verify_host_key("h", 22, *second, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyB));
  EXPECT_EQ(v.kind, HostKeyVerdict::Changed);
  EXPECT_EQ(slurp(file), before);
}

TEST_F(HostKeyCheck, DamagedFileRefusesAndIsNeverOverwritten) {
  // Each damaged text makes loading fail with a message naming the path, and the file keeps its
  // bytes.
  for (std::string text : {"garbage", "{}", "[]", "{\"entries\": {\"h:22\": 1}}", "\xff\xfe"}) {
    spit(file, text);
    auto r = load_known_hosts(file);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "读取 known_hosts 失败: " + file.string());
    EXPECT_EQ(slurp(file), text);
  }
  // A folder where the file should be cannot be read either.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(load_known_hosts(file));
  fs::remove(file);

  // Damaged after the attempt loaded it: the key is accepted, the file is left alone.
  auto store = load();
  spit(file, "{\"entries\": {\"h:22\": ");
  EXPECT_TRUE(verify_host_key("x", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_EQ(slurp(file), "{\"entries\": {\"h:22\": ");
}

TEST_F(HostKeyCheck, MissingFileOrNoProfileFolderIsAnEmptyStore) {
  auto store = load();
  EXPECT_TRUE(store->hosts.entries.empty());
  // Loading a missing file does not create its folder.
  EXPECT_FALSE(fs::exists(file.parent_path()));

  // With no path the store lives only in memory, which still holds the new pin afterwards.
  auto nowhere = load_known_hosts(std::nullopt);
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(verify_host_key("h", 22, **nowhere, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_EQ((*nowhere)->hosts.entries.size(), 1u);
}

TEST_F(HostKeyCheck, SaveFailureStillAccepts) {
  // The settings folder cannot be made: a file stands where it should be.
  fs::create_directories(tmp.path() / "profile");
  // A regular file with the settings folder's name keeps the folder from being made. The key is
  // still accepted, and the file is not replaced by a folder.
  spit(tmp.path() / "profile" / ".tarnel-gui", "x");
  auto store = load();
  EXPECT_TRUE(verify_host_key("h", 22, *store, HostKeyPolicy::TrustOnFirstUse, blob_of(kKeyA)).accepted());
  EXPECT_FALSE(fs::is_directory(tmp.path() / "profile" / ".tarnel-gui"));
}

TEST(KnownHostsPath, UnderTheSettingsFolderOfHome) {
  TempDir tmp;
  const char* old = getenv("HOME");
  // HOME is saved here and restored at the end, or unset again if it was unset before.
  std::string saved = old ? old : "";
  setenv("HOME", tmp.path().c_str(), 1);
  // The default path is HOME/.tarnel-gui/known_hosts.json, and load_known_hosts() without an
  // argument uses that same path.
  auto p = known_hosts_path();
  ASSERT_TRUE(p) << p.error().full();
  EXPECT_EQ(*p, tmp.path() / ".tarnel-gui" / "known_hosts.json");
  auto store = load_known_hosts();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->path, *p);
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

// ---- end to end: a real sshd reached directly, then through a proxy under the same name ----

TEST(HostKeyTrustEndToEnd, RealServerPinnedAndChangedKeyRefused) {
  TempDir tmp;
  const fs::path file = tmp.path() / "kh" / "known_hosts.json";
  SshServer first;
  ASSERT_TRUE(first.start(tmp.path() / "sshd1"));
  Proxy socks;
  ASSERT_TRUE(socks.start("microsocks", tmp.path() / "ms"));

  auto sock = open_transport("127.0.0.1", first.port, std::nullopt, 5);
  ASSERT_TRUE(sock);
  auto blob = server_key_blob(std::move(*sock));
  ASSERT_FALSE(blob.empty());
  auto store = load_known_hosts(file);
  ASSERT_TRUE(store);
  EXPECT_TRUE(verify_host_key("127.0.0.1", first.port, **store, HostKeyPolicy::TrustOnFirstUse, blob).accepted());
  EXPECT_EQ(parse_known_hosts(slurp(file))->entries.at("127.0.0.1:" + std::to_string(first.port)),
            first.keygen_fingerprint());

  // Through the proxy the key is checked under the host as catalogued.
  ProxyConfig p;
  p.enabled = true;
  p.host = "127.0.0.1";
  p.port = socks.port;
  // Through the SOCKS proxy the same server offers the same key, checked under the target host and
  // port rather than the proxy's, so it matches the pin.
  sock = open_transport("127.0.0.1", first.port, p, 5);
  ASSERT_TRUE(sock);
  blob = server_key_blob(std::move(*sock));
  store = load_known_hosts(file);
  EXPECT_TRUE(verify_host_key("127.0.0.1", first.port, **store, HostKeyPolicy::TrustOnFirstUse, blob).accepted());

  // Another server (another host key) now answers on the same port.
  const uint16_t port = first.port;
  // The first daemon is stopped to free its port before the second, with its own folder and an
  // ecdsa key, starts on it.
  first.daemon.stop();
  SshServer second;
  second.dir = tmp.path() / "sshd2";
  second.port = port;
  ASSERT_TRUE(second.daemon.start({"/bin/bash", (support_dir() / "start-sshd.sh").string(), second.dir.string(),
                                   std::to_string(port), "ecdsa"},
                                  port, tmp.path() / "sshd2.log"));
  const std::string before = slurp(file);
  sock = open_transport("127.0.0.1", port, std::nullopt, 5);
  ASSERT_TRUE(sock);
  blob = server_key_blob(std::move(*sock));
  store = load_known_hosts(file);
  // Same host and port with a different key: Changed, with the pinned and presented fingerprints
  // in the message, and the file unchanged.
  auto v = verify_host_key("127.0.0.1", port, **store, HostKeyPolicy::TrustOnFirstUse, blob);
  EXPECT_EQ(v.kind, HostKeyVerdict::Changed);
  EXPECT_EQ(v.message, "主机指纹已改变（可能存在中间人攻击）\n  已知: " + first.keygen_fingerprint() + "\n  当前: " +
                           second.keygen_fingerprint());
  EXPECT_EQ(slurp(file), before);
}

}  // namespace
}  // namespace corvane
