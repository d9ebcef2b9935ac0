/*
 * Builds a signed RS256 token from the App block: it takes the issuer from the id, decodes the PEM
 * key, writes the claims and signs header and claims with OpenSSL. A key is tried as PKCS#8 first
 * and as PKCS#1 second. OpenSSL reports failures through a queue kept per thread, so the helpers
 * here read the reason before they clear it. Failures reach the caller under a general message,
 * with the detail of key and signing errors nested beneath.
 */
#include "github/app_jwt.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

// Lets the unique_ptr release the key on every return and throw.
struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The reason OpenSSL gave for the last failure (it never quotes key bytes);
// clears the thread's error queue so that no later TLS call sees it.
std::string openssl_reason(const char* fallback) {
  // The newest queue entry is taken, not the oldest; when the queue is empty the fallback text
  // stands.
  const unsigned long code = ERR_peek_last_error();
  std::string reason = fallback;
  if (code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    reason = text;
  }
  ERR_clear_error();
  return reason;
}

// The first PEM document of the text: its label and DER bytes.
bool read_pem(const std::string& text, std::string& label, std::string& der) {
  // The BIO reads straight from `text` without copying, so the text has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                 &BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) return false;
  label = name;
  // Worked out before the header is freed below. An encrypted document still goes through the
  // wiping and freeing, and only then counts as unreadable.
  const bool encrypted = header != nullptr && *header != '\0';  // "Proc-Type: 4,ENCRYPTED"
  der.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  // Wipes OpenSSL's buffer before it is freed. The copy in `der` remains, and read_app_key wipes
  // that one after decoding.
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return !encrypted;
}

// Null covers a different label, undecodable bytes and a key that is not RSA alike. It gives no
// reason, because the caller goes on to the PKCS#1 reader, which supplies one.
PKey read_pkcs8_rsa(const std::string& label, const std::string& der) {
  if (label != "PRIVATE KEY") return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return nullptr;
  PKey key(EVP_PKCS82PKEY(info));
  // The conversion does not take ownership of `info`, so it is freed here whether or not a key
  // came out.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  return key;
}

PKey read_pkcs1_rsa(const std::string& label, const std::string& der, std::string& reason) {
  if (label != "RSA PRIVATE KEY") {
    reason = "the key is not a PEM document labelled RSA PRIVATE KEY";
    return nullptr;
  }
  // The decoder advances the pointer it is given, hence a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (!key) reason = openssl_reason("the RSA private key cannot be decoded");
  return key;
}

// `reason` starts with the text for an unreadable PEM and is replaced only if the PKCS#1 attempt
// fails. An EC key labelled PRIVATE KEY is therefore reported as lacking the RSA PRIVATE KEY
// label.
PKey read_app_key(const std::string& pem) {
  std::string label;
  std::string der;
  PKey key;
  std::string reason = "the text holds no unencrypted PEM document";
  if (read_pem(pem, label, der)) {
    key = read_pkcs8_rsa(label, der);
    if (!key) key = read_pkcs1_rsa(label, der, reason);
  }
  // Runs on success and failure alike, before the throw. The queue is cleared even with a good key
  // in hand, since a failed attempt may leave entries behind; the reason text has already been
  // copied by then.
  OPENSSL_cleanse(der.data(), der.size());
  ERR_clear_error();
  if (!key) throw Error("Invalid GitHub App private key", std::make_exception_ptr(Error(reason)));
  return key;
}

// A string id is used as it stands and a number becomes its JSON text, so 123 and "123" give the
// same issuer.
std::string app_id_text(const Json& app) {
  const Json* id = json_find(app, "id");
  if (id != nullptr && id->is_string()) return id->get<std::string>();
  if (id != nullptr && id->is_number()) {
    Json number = *id;
    return number.dump();
  }
  throw Error("Invalid GitHub App identifier");
}

}  // namespace

std::string sign_app_jwt(const Json& app) { return sign_app_jwt_at(app, now_ms()); }

std::string sign_app_jwt_at(const Json& app, std::int64_t now_ms) {
  const std::string issuer = app_id_text(app);
  const Json* pem = json_find(app, "pem");
  if (pem == nullptr || !pem->is_string()) throw Error("Invalid GitHub App private key");
  PKey key = read_app_key(pem->get<std::string>());

  // Milliseconds are cut to whole seconds: 1700000000999 gives 1700000000, hence iat 1699999970
  // and exp 1700000540.
  const std::int64_t now = now_ms < 0 ? 0 : now_ms / 1000;
  static const std::string header = base64url_encode(R"({"alg":"RS256","typ":"JWT"})");
  Json claims = Json::object();
  claims["iat"] = now - 30;
  claims["exp"] = now + 540;
  claims["iss"] = issuer;
  // The signature covers exactly these bytes, and the same string is returned in front of it;
  // encoding the claims again after signing could break the match.
  const std::string input = header + "." + base64url_encode(compact_json(claims));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::size_t length = 0;
  std::string signature;
  // With a null buffer, EVP_DigestSign only reports the largest signature size, 256 bytes for a
  // 2048-bit key. The call inside the block below does the signing.
  bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The second call sets `length` to the bytes really written, which may be fewer than the
    // reported maximum.
    signature.resize(length);
  }
  if (!ok) {
    throw Error("Cannot sign GitHub App JWT", std::make_exception_ptr(Error(openssl_reason("signing failed"))));
  }
  return input + "." + base64url_encode(signature);
}

}  // namespace tarv
