/*
 * Makes keys and certificates in memory with OpenSSL and hands them out as PEM text. Owning
 * pointers hold the OpenSSL keys, certificates and buffers within a call, and only strings outlive
 * it, so a later step parses the PEM again. The certificate authority works this way: its
 * constructor signs its own certificate and stores both PEM texts, and issue reads them back to
 * sign a server certificate. Failed checks throw std::runtime_error.
 */
#include "test_keys.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarv::test {
namespace {

// The free function is a template argument, so the deleter has no state and the owning pointer
// needs no room for one.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

// The memory still belongs to the BIO, so the text is copied out before the BIO is freed.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Runs write on a fresh memory BIO and returns what it produced. The callback must return 1 for
// success, as the PEM_write_bio functions do.
template <class Write>
std::string to_pem(Write&& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "PEM write");
  return drain(bio.get());
}

PKey read_key(const std::string& pem) {
  // The BIO reads the string in place without copying it, so pem has to outlive the BIO.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "read certificate");
  return cert;
}

std::string key_pem(EVP_PKEY* key) {
  return to_pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// The context names the certificate and its issuer because some values are computed from them:
// "hash" uses the subject's public key and "keyid:always" the issuer's key identifier. The public
// key must therefore be set beforehand.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate without an issuer; the caller sets the issuer, adds extensions
// and signs last, because the signature covers all of these.
Cert new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, which tolerates small clock differences, and ends 7 days
  // (604800 seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

RsaKey make_rsa_key(int bits) {
  PKey key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  check(key != nullptr, "RSA key generation");
  RsaKey out;
  // The traditional writer gives the PKCS#1 form, while key_pem writes the same key as PKCS#8.
  out.pkcs1_pem = to_pem(
      [&](BIO* b) { return PEM_write_bio_PrivateKey_traditional(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  out.pkcs8_pem = key_pem(key.get());
  out.public_pem = to_pem([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key.get()); });
  return out;
}

const RsaKey& test_rsa_key() {
  // Short enough to make quickly in every test process; RS256 needs no more.
  static const RsaKey key = make_rsa_key(1024);
  return key;
}

std::string make_ec_key_pem() {
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key_pem(key.get());
}

std::string make_encrypted_pkcs8_pem(const RsaKey& rsa, const std::string& passphrase) {
  PKey key = read_key(rsa.pkcs8_pem);
  return to_pem([&](BIO* b) {
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_256_cbc(), passphrase.data(),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

TestCertificateAuthority::TestCertificateAuthority(const std::string& name) : name_(name) {
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "CA key generation");
  Cert cert = new_cert(key.get(), name, 1);
  // Issuer and subject are the same name, and the key below is the certificate's own, which makes
  // it self-signed.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Certificates from issue copy this identifier into their authority key identifier, so it has to
  // be present here.
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's size, not 1, hence the comparison with 0.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "CA sign");
  cert_pem_ = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  key_pem_ = key_pem(key.get());
}

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& dns_names,
                                            const std::vector<std::string>& ip_addresses) const {
  PKey ca_key = read_key(key_pem_);
  Cert ca_cert = read_cert(cert_pem_);
  PKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "server key generation");
  static long serial = 2;
  // The counter is shared by all authorities in the process and raised before use: the first
  // issued certificate gets serial 3, while an authority's own has 1.
  Cert cert = new_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(), ++serial);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get()));
  std::string san;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_extension(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  add_extension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(cert.get(), ca_key.get(), EVP_sha256()) > 0, "server sign");
  TlsIdentity out;
  out.cert_pem = to_pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  out.key_pem = key_pem(key.get());
  return out;
}

}  // namespace tarv::test
