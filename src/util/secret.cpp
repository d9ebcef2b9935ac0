#include "util/secret.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "util/error.hpp"
#include "util/ids.hpp"

namespace tarv {

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe_string(std::string& text) noexcept {
  // The inline buffer of a short string holds capacity() + 1 bytes as well.
  OPENSSL_cleanse(text.data(), text.capacity() + 1);
  text.clear();
}

namespace {

// One HMAC-SHA256 context per thread, re-keyed on each use: OpenSSL 3 would
// otherwise look both algorithms up again for every webhook delivery.
class ThreadHmacSha256 {
 public:
  ThreadHmacSha256() {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac_ != nullptr) context_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (context_ != nullptr && EVP_MAC_CTX_set_params(context_, params) != 1) {
      EVP_MAC_CTX_free(context_);
      context_ = nullptr;
    }
  }
  ~ThreadHmacSha256() {
    EVP_MAC_CTX_free(context_);
    EVP_MAC_free(mac_);
  }
  ThreadHmacSha256(const ThreadHmacSha256&) = delete;
  ThreadHmacSha256& operator=(const ThreadHmacSha256&) = delete;

  std::string hex(std::string_view key, std::string_view data) {
    // A null key would keep the previous call's key: the empty key needs a
    // real pointer.
    static const unsigned char empty = 0;
    const auto* key_ptr = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
    unsigned char digest[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (context_ == nullptr || EVP_MAC_init(context_, key_ptr, key.size(), nullptr) != 1 ||
        EVP_MAC_update(context_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(context_, digest, &length, sizeof digest) != 1) {
      throw Error("HMAC-SHA256 failed");
    }
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* context_ = nullptr;
};

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  thread_local ThreadHmacSha256 hmac;
  return hmac.hex(key, data);
}

}  // namespace tarv
