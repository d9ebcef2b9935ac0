// The encrypted backup file: "TARVBACKUP", version 1, salt, nonce, the
// AES-256-GCM tag and the ciphertext of a compact JSON payload that holds
// config.json and, on a service host, service.sqlite as base64. The key is
// derived from the operator's passphrase with scrypt.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/private_files.hpp"
#include "util/secret.hpp"

namespace tarv {

inline constexpr std::size_t kBackupFileLimit = 134'217'728;
inline constexpr std::size_t kBackupPayloadLimit = kBackupFileLimit - 1'024;
inline constexpr std::size_t kBackupHeaderSize = 55;

// "Backup exceeds the 128 MiB limit".
Error backup_too_large_error();

// The 32-byte AES-256 key: scrypt (N 32768, r 8, p 1) over the passphrase and
// the 16-byte salt. Fails with "A backup passphrase is required" for an empty
// passphrase.
SecretString derive_backup_key(std::string_view passphrase, std::string_view salt);

// The bytes of a backup file holding the payload, under a fresh salt and nonce.
std::string seal_backup(std::string_view payload, std::string_view passphrase);

// One file of a backup, decoded.
struct BackupEntry {
  std::string name;
  SecretString bytes;
};

// What a backup holds once opened and checked.
struct OpenedBackup {
  std::optional<Json> created_at;  // the payload's createdAt, when it has one
  std::vector<BackupEntry> files;  // in payload order
};

// Checks the header, derives the key, verifies the tag, decrypts, and checks
// and decodes the payload; the first failure ends it. The plaintext is used
// only after its tag verified and is wiped on every path.
OpenedBackup open_backup(std::string_view file, std::string_view passphrase);

// The whole file, refused above 128 MiB (checked before reading and again
// while reading, for a file that grows meanwhile).
std::string read_backup_input(const std::filesystem::path& path, InputSource source);

// Overwrites every string of the value with zeros and empties it (keys are
// left as they are).
void wipe_json_value(Json& value) noexcept;

// Wipes the value with wipe_json_value when it goes out of scope.
struct JsonWipe {
  Json& value;
  ~JsonWipe() { wipe_json_value(value); }
};

}  // namespace tarv
