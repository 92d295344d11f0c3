// Feeds any bytes to the vault-file, host-entry and profile readers. Besides no crash, leak or UB:
// whatever a reader accepts must be written and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/host.hpp"
#include "core/profile.hpp"
#include "vault/vault.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto f = parse_vault_file(text)) {
    auto again = parse_vault_file(vault_file_to_pretty(*f));
    auto compact = parse_vault_file(vault_file_to_compact(*f));
    if (!again || !compact || !(*again == *f) || !(*compact == *f)) abort();
  }
  if (auto h = read_host_entry(text)) {
    auto again = read_host_entry(host_entry_to_json(*h));
    if (!again || !(*again == *h)) abort();
  }
  if (auto p = read_profile(text)) {
    auto again = read_profile(profile_to_json(*p));
    if (!again || !(*again == *p)) abort();
  }
  return 0;
}
