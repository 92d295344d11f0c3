// Shared helpers of the crypto tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/keys.hpp"

namespace corvane::crypto_test {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/crypto/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<uint8_t> unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline KdfParams params_from(const nlohmann::json& c) {
  KdfParams p;
  for (size_t i = 0; i < 32; ++i) p.salt[i] = c["salt"][i].get<uint8_t>();
  p.m_cost = c["m_cost"];
  p.t_cost = c["t_cost"];
  p.p_cost = c["p_cost"];
  return p;
}

// Cheap parameters for tests that need keys but not their cost.
inline KdfParams cheap_params(uint8_t salt_byte = 7) {
  KdfParams p;
  p.salt.fill(salt_byte);
  p.m_cost = 64;
  p.t_cost = 1;
  p.p_cost = 4;
  return p;
}

// A random source that always fails, for the checked-generator paths.
inline bool failing_random(std::span<uint8_t>) { return false; }

struct FailingRandom {
  FailingRandom() { set_random_source_for_testing(&failing_random); }
  ~FailingRandom() { set_random_source_for_testing(nullptr); }
};

}  // namespace corvane::crypto_test

#include <stdlib.h>

#include <filesystem>

#include "vault/vault.hpp"

namespace corvane::crypto_test {

// A fresh folder under the system temp folder, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-crypto-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An open vault with cheap parameters, saved nowhere yet.
inline UnlockedVault cheap_vault(const std::filesystem::path& path, std::string_view master = "pw", uint8_t salt_byte = 7) {
  VaultFile f;
  f.kdf = cheap_params(salt_byte);
  auto keys = derive_keys(master, f.kdf);
  f.verifier = compute_verifier(*keys);
  return new_unlocked_vault(path, std::move(f), std::move(*keys));
}

// A host entry labelled `label`, sealed in `v` under the id numbered `id` and dated `stamp`.
inline EncryptedEntry sealed_entry(const UnlockedVault& v, int id, uint64_t stamp, std::string label) {
  HostEntry h;
  h.id.bytes[15] = static_cast<uint8_t>(id);
  h.id.bytes[14] = static_cast<uint8_t>(id >> 8);
  h.id.bytes[6] = 0x40;
  h.label = std::move(label);
  h.host = "h";
  auto e = encrypt_host(v, h);
  e->updated_at = stamp;
  return *e;
}

// The label a sealed entry opens to in `v`, "?" when it does not open.
inline std::string sealed_label(const UnlockedVault& v, const EncryptedEntry& e) {
  auto h = decrypt_host(v, e);
  return h ? h->label : "?";
}

}  // namespace corvane::crypto_test
