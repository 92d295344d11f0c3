// Key derivation against Debian's argon2 command with the same parameters, opening a large catalogue, and
// adding to it with the file shared by two windows.
//   corvane_bench --benchmark_filter='DeriveKeys|Argon2Command|OpenCatalogue|VaultAdd'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "crypto/keys.hpp"
#include "vault/vault.hpp"

extern char** environ;

namespace corvane {
namespace {

constexpr std::string_view kPassword = "benchmark master password";
constexpr char kSalt[] = "0123456789abcdef0123456789abcdef";  // 32 bytes, usable as argv text

KdfParams bench_params(uint32_t m, uint32_t t, uint32_t p) {
  KdfParams k;
  std::memcpy(k.salt.data(), kSalt, 32);
  k.m_cost = m;
  k.t_cost = t;
  k.p_cost = p;
  return k;
}

void BM_DeriveKeys(benchmark::State& state) {
  auto params = bench_params(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                             static_cast<uint32_t>(state.range(2)));
  for (auto _ : state) {
    auto keys = derive_keys(kPassword, params);
    if (!keys) state.SkipWithError(keys.error().message().c_str());
    benchmark::DoNotOptimize(keys->enc_key.data());
  }
}
BENCHMARK(BM_DeriveKeys)->Args({65536, 3, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs `argon2 SALT -id -t T -k M -p P -r` with the password on its standard input.
bool run_argon2_command(uint32_t m, uint32_t t, uint32_t p) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string ms = std::to_string(m), ts = std::to_string(t), ps = std::to_string(p);
  const char* argv[] = {"argon2", kSalt, "-id", "-t", ts.c_str(), "-k", ms.c_str(), "-p", ps.c_str(), "-r", nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return false;
  }
  bool ok = write(in[1], kPassword.data(), kPassword.size()) == static_cast<ssize_t>(kPassword.size());
  close(in[1]);
  char buf[256];
  size_t got = 0;
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ok && got >= 64 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Argon2Command(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_argon2_command(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)),
                            static_cast<uint32_t>(state.range(2)))) {
      state.SkipWithError("argon2 command failed (is the argon2 package installed?)");
      break;
    }
  }
}
BENCHMARK(BM_Argon2Command)->Args({65536, 3, 4})->Unit(benchmark::kMillisecond)->UseRealTime();

void fill_catalogue(UnlockedVault& vault, int64_t n) {
  for (int i = 0; i < n; ++i) {
    HostEntry h;
    h.id = Uuid::new_v4();
    h.label = "server-" + std::to_string(i);
    h.host = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    h.username = "root";
    h.auth = auth::Password{"password-" + std::to_string(i)};
    h.group = "prod/web";
    h.tags = {"a", "b"};
    h.proxy = proxy_mode::Global{};
    vault.file.entries.push_back(*encrypt_host(vault, h));
  }
}

// vault_list-style: open and read every one of 5,000 sealed host entries.
void BM_OpenCatalogue(benchmark::State& state) {
  auto keys = derive_keys(kPassword, bench_params(64, 1, 4));
  auto vault = new_unlocked_vault("/nonexistent/vault.json", VaultFile{}, std::move(*keys));
  fill_catalogue(vault, state.range(0));
  for (auto _ : state) {
    size_t ok = 0;
    for (const auto& e : vault.file.entries) ok += decrypt_host(vault, e).has_value();
    if (ok != vault.file.entries.size()) state.SkipWithError("an entry failed to open");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenCatalogue)->Arg(5000)->Unit(benchmark::kMillisecond);

// vault_add's work on a catalogue of 5,000 in vault.json, three ways in one run:
//   0  seal, append and save alone (no other window considered);
//   1  the same as one change of a file two windows share: lock, check the file's stamp, save;
//   2  as 1 after another window saved the file: lock, read and parse it first, save.
// The ratio of 1 and 2 to 0 is the cost of sharing the folder.
void BM_VaultAdd(benchmark::State& state) {
  char tmpl[] = "/tmp/corvane-bench-vault-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto keys = derive_keys(kPassword, bench_params(64, 1, 4));
  auto vault = new_unlocked_vault(dir / "vault.json", VaultFile{}, std::move(*keys));
  fill_catalogue(vault, 5000);
  (void)save_vault_file(vault);
  const auto mode = state.range(0);
  HostEntry h;
  h.label = "added";
  h.host = "10.9.9.9";
  h.username = "root";
  h.auth = auth::Password{"secret"};
  for (auto _ : state) {
    if (mode == 2) {
      // Another window's save: the same content through a new file, so only the stamp tells.
      state.PauseTiming();
      (void)platform::write_settings_file(vault.path, vault_file_to_pretty(vault.file), platform::Replace::Atomic);
      state.ResumeTiming();
    }
    h.id = Uuid::new_v4();
    Result<void> r;
    if (mode == 0) {
      r = put_host(vault, h);
      if (r) r = save_vault_file(vault);
    } else {
      r = upsert_host(vault, h);
    }
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Keep the catalogue at 5,000 + 1.
    vault.file.entries.pop_back();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_VaultAdd)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
