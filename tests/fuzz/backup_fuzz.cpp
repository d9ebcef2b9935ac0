// Backup files: any file is opened or refused with the program's own error,
// and what opens holds only the two known files, config.json among them. A
// payload sealed opens again to the same files, and a file changed in any one
// byte, or opened with another passphrase, is refused.
//
// scrypt with the real parameters costs a tenth of a second per input, so
// the key derivation is replaced here by a cheap one that still insists on
// the parameters the code asks for.
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "backup/backup_file.hpp"
#include "fuzz_support.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace tarv;

namespace {

std::uint64_t uint_param(const OSSL_PARAM params[], const char* key) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, key);
  std::uint64_t value = 0;
  FUZZ_CHECK(p != nullptr && OSSL_PARAM_get_uint64(p, &value) == 1, key);
  return value;
}

std::string octet_param(const OSSL_PARAM params[], const char* key) {
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, key);
  FUZZ_CHECK(p != nullptr && p->data_type == OSSL_PARAM_OCTET_STRING, key);
  return std::string(static_cast<const char*>(p->data), p->data_size);
}

}  // namespace

extern "C" int EVP_KDF_derive(EVP_KDF_CTX* ctx, unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  if (!EVP_KDF_is_a(EVP_KDF_CTX_kdf(ctx), "SCRYPT")) {
    using Derive = int (*)(EVP_KDF_CTX*, unsigned char*, size_t, const OSSL_PARAM[]);
    static const auto real = reinterpret_cast<Derive>(::dlsym(RTLD_NEXT, "EVP_KDF_derive"));
    return real(ctx, key, keylen, params);
  }
  FUZZ_CHECK(uint_param(params, OSSL_KDF_PARAM_SCRYPT_N) == 32768, "scrypt N");
  FUZZ_CHECK(uint_param(params, OSSL_KDF_PARAM_SCRYPT_R) == 8, "scrypt r");
  FUZZ_CHECK(uint_param(params, OSSL_KDF_PARAM_SCRYPT_P) == 1, "scrypt p");
  const std::string salt = octet_param(params, OSSL_KDF_PARAM_SALT);
  FUZZ_CHECK(salt.size() == 16, "salt size");
  FUZZ_CHECK(keylen == 32, "key size");
  const std::string material = salt + octet_param(params, OSSL_KDF_PARAM_PASSWORD);
  SHA256(reinterpret_cast<const unsigned char*>(material.data()), material.size(), key);
  return 1;
}

namespace {

void check_opened(const OpenedBackup& opened) {
  bool config = false;
  for (const BackupEntry& file : opened.files) {
    FUZZ_CHECK(file.name == "config.json" || file.name == "service.sqlite", file.name);
    config = config || file.name == "config.json";
  }
  FUZZ_CHECK(config, "no config.json");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader input(data, size);
  const std::uint8_t mode = input.byte();
  const std::string passphrase = "correct horse";

  if ((mode & 1) == 0) {
    // A file as found on disk.
    try {
      check_opened(open_backup(input.rest(), passphrase));
    } catch (const Error&) {
    }
    return 0;
  }

  const std::size_t flip_at = input.byte() * 256u + input.byte();
  const std::string payload(input.rest());
  const std::string sealed = seal_backup(payload, passphrase);
  FUZZ_CHECK(sealed.size() == kBackupHeaderSize + payload.size(), std::to_string(sealed.size()));
  FUZZ_CHECK(sealed.starts_with("TARVBACKUP"), sealed.substr(0, 16));

  std::optional<OpenedBackup> opened;
  std::string refusal;
  try {
    opened = open_backup(sealed, passphrase);
  } catch (const Error& e) {
    refusal = e.message();
  }
  if (opened) {
    check_opened(*opened);
    const Json contents = parse_json(payload);
    for (const BackupEntry& file : opened->files) {
      FUZZ_CHECK(json_member(json_member(contents, "files"), file.name) == base64_encode(file.bytes.value()), file.name);
    }
  }

  std::string changed = sealed;
  changed[flip_at % changed.size()] ^= static_cast<char>(1 + (mode >> 1) % 255);
  bool opened_changed = true;
  try {
    open_backup(changed, passphrase);
  } catch (const Error&) {
    opened_changed = false;
  }
  FUZZ_CHECK(!opened_changed, "a changed file opened");
  bool opened_other = true;
  try {
    open_backup(sealed, "another passphrase");
  } catch (const Error&) {
    opened_other = false;
  }
  FUZZ_CHECK(!opened_other, "another passphrase opened it");
  return 0;
}
