// Throw-away key material for tests, made with OpenSSL: RSA keys in PKCS#1 and
// PKCS#8 PEM (GitHub App keys) and a certificate authority that issues server
// certificates (https tests point SSL_CERT_FILE at its certificate).
#pragma once

#include <string>
#include <vector>

namespace tarv::test {

struct RsaKey {
  std::string pkcs1_pem;   // "RSA PRIVATE KEY"
  std::string pkcs8_pem;   // "PRIVATE KEY"
  std::string public_pem;  // "PUBLIC KEY"
};

// A fresh RSA key.
RsaKey make_rsa_key(int bits = 2048);
// One RSA key made on first use and kept for the process.
const RsaKey& test_rsa_key();
// Other PEM forms a GitHub App key must not be: an EC key (PKCS#8) and an
// encrypted PKCS#8 RSA key.
std::string make_ec_key_pem();
std::string make_encrypted_pkcs8_pem(const RsaKey& key, const std::string& passphrase);

struct TlsIdentity {
  std::string cert_pem;  // the server certificate
  std::string key_pem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& name = "tarv test CA");
  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for the given DNS names and IP addresses.
  TlsIdentity issue(const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses) const;

 private:
  std::string name_;
  std::string cert_pem_;
  std::string key_pem_;
};

}  // namespace tarv::test
