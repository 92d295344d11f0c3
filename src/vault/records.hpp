// Value readers of the vault's records, for use inside other readers (fuzzing, cloud flows).
#pragma once

#include "json/reader.hpp"
#include "vault/vault.hpp"

namespace corvane {

json::Res<KdfParams> read_kdf_params(json::Deserializer& d);
json::Res<EncryptedEntry> read_encrypted_entry(json::Deserializer& d);
json::Res<RecoveryKit> read_recovery_kit(json::Deserializer& d);
json::Res<VaultFile> read_vault_file(json::Deserializer& d);

}  // namespace corvane
