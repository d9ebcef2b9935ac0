/*
 * Random ids and SHA-256 digests both become text through hex_encode, and all randomness comes
 * from OpenSSL through secure_random_bytes. sha256_hex hashes a text in one call, while
 * Sha256Stream carries an OpenSSL context across any number of update calls and ends with one
 * hex_digest; equal bytes give equal text either way. A failure reported by OpenSSL throws Error,
 * so no partly filled buffer is used. The id checks test only the shape of a name and look nothing
 * up.
 */
#include "util/ids.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/error.hpp"

namespace tarv {

void secure_random_bytes(void* data, std::size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(size)) != 1) {
    throw Error("The secure random source failed");
  }
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, since a plain char may be negative and would index before the table: 0xE9 gives
  // digits[14] and digits[9], "e9".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0x0f]);
  }
  return out;
}

std::string random_alnum(std::size_t count) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Rejected bytes can leave a round of 16 short, so rounds repeat until count is reached; a count
  // of 0 draws nothing.
  while (out.size() < count) {
    unsigned char bytes[16];
    secure_random_bytes(bytes, sizeof bytes);
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && out.size() < count) out += alphabet[b % 62];
    }
  }
  return out;
}

std::string random_hex_id() {
  unsigned char bytes[16];
  secure_random_bytes(bytes, sizeof bytes);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw Error("SHA-256 failed");
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null is harmless.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    throw Error("SHA-256 failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
    throw Error("SHA-256 failed");
  }
}

std::string Sha256Stream::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) throw Error("SHA-256 failed");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_hex_of_json(const Json& value) {
  // The string abc hashes as 3 bytes, without quotes. Objects hash in stored member order, so the
  // same members in another order give another digest.
  if (value.is_string()) return sha256_hex(value.get_ref<const std::string&>());
  return sha256_hex(compact_json(value));
}

bool is_job_id(std::string_view name) {
  if (name.empty() || name.size() > 100) return false;
  for (unsigned char c : name) {
    // Neither "." nor "/" passes, so an accepted id stays a single path component.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_lower_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // The dashes split the 36 characters into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (dash ? c != '-' : !hex) return false;
  }
  return true;
}

}  // namespace tarv
