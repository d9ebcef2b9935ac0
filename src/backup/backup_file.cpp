/*
 * Seals a payload into a passphrase-encrypted backup and opens it again. Both directions derive
 * the key from the passphrase and the salt in the header, then share one GCM setup that
 * authenticates the magic and version bytes as associated data. Sealing fills one buffer holding
 * header and ciphertext. Opening checks the prefix, decrypts and verifies, and only then parses
 * the JSON and decodes its entries, so a payload is judged by its contents only after the
 * passphrase proved right.
 */
#include "backup/backup_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "util/base64.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

constexpr std::string_view kMagic = "TARVBACKUP";
constexpr char kFormatVersion = 0x01;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
// Ten magic bytes and one version byte put the salt at 11; the nonce then starts at 27, the tag at
// 39 and the ciphertext at 55, which the assertion ties to kBackupHeaderSize.
constexpr std::size_t kSaltOffset = 11;
constexpr std::size_t kNonceOffset = kSaltOffset + kSaltSize;
constexpr std::size_t kTagOffset = kNonceOffset + kNonceSize;
static_assert(kTagOffset + kTagSize == kBackupHeaderSize);

// These costs are not written to the file, so changing one derives a different key and existing
// backups stop opening.
constexpr std::uint64_t kScryptN = 32'768;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
// scrypt needs 128 * r * N bytes (32 MiB) and a little more; OpenSSL refuses
// the derivation when its memory limit is below that.
constexpr std::uint64_t kScryptMaxMem = 64ull * 1024 * 1024;

Error unsupported_backup() { return Error("Unsupported Tarv backup"); }
Error cannot_decrypt() { return Error("Cannot decrypt backup: incorrect passphrase or damaged file"); }
Error invalid_contents() { return Error("Invalid Tarv backup contents"); }

// These eleven bytes serve twice, as the start of the header and as GCM's associated data, so
// sealing and opening must build them identically.
std::string associated_data() { return std::string(kMagic) + kFormatVersion; }

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Lets unique_ptr free the context when a later step throws.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// A context keyed for AES-256-GCM with a 12-byte nonce and the header as
// associated data. Freeing the context cleanses its key schedule.
CipherContext gcm_context(bool encrypt, std::string_view key, std::string_view nonce) {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Error("AES-256-GCM is not available");
  // The cipher is chosen first, without key or nonce, because the nonce length has to be set
  // before the nonce itself is passed in.
  const int init = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                           : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (init != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1) {
    throw Error("AES-256-GCM is not available");
  }
  const int keyed = encrypt ? EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce))
                            : EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce));
  if (keyed != 1) throw Error("AES-256-GCM is not available");
  const std::string aad = associated_data();
  int length = 0;
  // A null output buffer marks the input as associated data: it counts towards the tag but yields
  // no ciphertext. It has to go in before the payload.
  const int added = encrypt ? EVP_EncryptUpdate(ctx.get(), nullptr, &length, bytes_of(aad), int(aad.size()))
                            : EVP_DecryptUpdate(ctx.get(), nullptr, &length, bytes_of(aad), int(aad.size()));
  if (added != 1) throw Error("AES-256-GCM failed");
  return ctx;
}

}  // namespace

Error backup_too_large_error() { return Error("Backup exceeds the 128 MiB limit"); }

SecretString derive_backup_key(std::string_view passphrase, std::string_view salt) {
  if (passphrase.empty()) throw Error("A backup passphrase is required");
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr), EVP_KDF_free);
  if (!kdf) throw Error("scrypt is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) throw Error("scrypt is not available");
  // The parameter array stores pointers to these locals, so they must stay alive until the derive
  // call has run.
  std::uint64_t n = kScryptN;
  std::uint32_t r = kScryptR;
  std::uint32_t p = kScryptP;
  std::uint64_t maxmem = kScryptMaxMem;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(passphrase.data()),
                                        passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  // Sized beforehand, because the derivation writes kKeySize bytes directly into this storage.
  SecretString key(std::string(kKeySize, '\0'));
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.value().data()), kKeySize, params) != 1) {
    throw Error("scrypt key derivation failed");
  }
  return key;
}

std::string seal_backup(std::string_view payload, std::string_view passphrase) {
  // The limit also keeps the later cast to int in range, and leaves room for the header:
  // 134,216,704 + 55 bytes is still below kBackupFileLimit.
  if (payload.size() > kBackupPayloadLimit) throw backup_too_large_error();
  std::string salt(kSaltSize, '\0');
  std::string nonce(kNonceSize, '\0');
  // GCM must not use one key and nonce pair twice; the fresh salt gives each backup its own key,
  // and the nonce is drawn anew as well.
  secure_random_bytes(salt.data(), salt.size());
  secure_random_bytes(nonce.data(), nonce.size());
  SecretString key = derive_backup_key(passphrase, salt);

  // The ciphertext goes straight to its place after the header; no copy of
  // the plaintext is made here, so there is none to wipe.
  std::string out(kBackupHeaderSize + payload.size(), '\0');
  CipherContext ctx = gcm_context(true, key.value(), nonce);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kBackupHeaderSize);
  int length = 0;
  if (!payload.empty() &&
      EVP_EncryptUpdate(ctx.get(), cipher, &length, bytes_of(payload), static_cast<int>(payload.size())) != 1) {
    throw Error("AES-256-GCM failed");
  }
  int final_length = 0;
  // The tag exists only after the final call, and is then written straight to its slot at offset
  // 39.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + length, &final_length) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + kTagOffset) != 1) {
    throw Error("AES-256-GCM failed");
  }
  // Each replacement is as long as the range it overwrites, so the tag and ciphertext already in
  // place do not shift.
  out.replace(0, kSaltOffset, associated_data());
  out.replace(kSaltOffset, kSaltSize, salt);
  out.replace(kNonceOffset, kNonceSize, nonce);
  return out;
}

OpenedBackup open_backup(std::string_view file, std::string_view passphrase) {
  if (file.size() > kBackupFileLimit) throw backup_too_large_error();
  // The size test comes first and keeps the fixed offsets below in range; exactly 55 bytes means
  // no ciphertext and is refused. An unknown version byte also ends here, before the costly key
  // derivation.
  if (file.size() <= kBackupHeaderSize || file.substr(0, kSaltOffset) != associated_data()) {
    throw unsupported_backup();
  }
  SecretString key = derive_backup_key(passphrase, file.substr(kSaltOffset, kSaltSize));
  const std::string_view nonce = file.substr(kNonceOffset, kNonceSize);
  // Copied because the control call takes a non-const pointer.
  std::string tag(file.substr(kTagOffset, kTagSize));
  const std::string_view ciphertext = file.substr(kBackupHeaderSize);

  // GCM decrypts into this private buffer while it computes the tag; nothing
  // of it is looked at before the tag compared equal (in constant time).
  SecretString plaintext(std::string(ciphertext.size(), '\0'));
  {
    CipherContext ctx = gcm_context(false, key.value(), nonce);
    auto* out = reinterpret_cast<unsigned char*>(plaintext.value().data());
    int length = 0;
    int final_length = 0;
    // The tag must be set before the final call, which does the comparison. A wrong passphrase and
    // a changed byte both fail there and cannot be told apart, hence the single message.
    if (EVP_DecryptUpdate(ctx.get(), out, &length, bytes_of(ciphertext), static_cast<int>(ciphertext.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) != 1) {
      throw cannot_decrypt();
    }
  }

  Json payload;
  // Declared before the parse, so the base64 contents are wiped on each later exit, by return or
  // by throw.
  JsonWipe wipe_payload{payload};
  try {
    payload = parse_json(plaintext.value());
  } catch (const std::exception&) {
    // The parser's message could quote the plaintext; the one text names both
    // possible reasons.
    throw cannot_decrypt();
  }

  const Json* version = json_find(payload, "version");
  const Json* files = json_find(payload, "files");
  if (version == nullptr || !json_equal(*version, Json(1)) || files == nullptr || !files->is_object() ||
      !files->contains("config.json")) {
    throw invalid_contents();
  }
  // restore_backup_bytes joins these names to its staging directory, so a name such as "../x" must
  // not get through.
  for (const auto& [name, value] : files->items()) {
    if (name != "config.json" && name != "service.sqlite") throw invalid_contents();
  }

  OpenedBackup opened;
  // Taken over in whatever JSON type it has; a restore only copies it into its marker.
  if (const Json* created_at = json_find(payload, "createdAt")) opened.created_at = *created_at;
  // A second pass, so nothing is decoded until the names have all been accepted.
  for (const auto& [name, value] : files->items()) {
    if (!value.is_string()) throw Error("Invalid backup file encoding");
    BackupEntry entry{name, {}};
    try {
      entry.bytes.value() = base64_decode(value.get_ref<const std::string&>());
    } catch (...) {
      rethrow_with_context("Invalid backup file encoding");
    }
    opened.files.push_back(std::move(entry));
  }
  return opened;
}

std::string read_backup_input(const std::filesystem::path& path, InputSource source) {
  // The error is built up front and handed over, so an oversized file gets the same text here as
  // in open_backup.
  return read_private_input(path, kBackupFileLimit, backup_too_large_error(), source);
}

// Descends through arrays and objects and wipes strings through a mutable reference, since wiping
// a copy would leave the original in memory. Numbers, booleans and nulls stay. In {"files": {"a":
// "x"}} it passes two objects and wipes "x".
void wipe_json_value(Json& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (Json& element : value) wipe_json_value(element);
  }
}

}  // namespace tarv
