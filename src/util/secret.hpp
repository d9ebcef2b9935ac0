// Comparison and signatures of secrets: never in time that depends on where
// two values differ.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tarv {

// True when both texts are equal. Different lengths fail at once; equal
// lengths are compared in constant time (CRYPTO_memcmp).
bool constant_time_equal(std::string_view a, std::string_view b);

// Overwrites the whole buffer (length and reserved capacity) with zeros and
// leaves the string empty.
void wipe_string(std::string& text) noexcept;

// A string that wipes itself when it dies (passphrases, keys, plaintext).
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  // A moved-from short string keeps its bytes inline: wiped here.
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { wipe_string(other.value_); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe_string(value_);
      value_ = std::move(other.value_);
      wipe_string(other.value_);
    }
    return *this;
  }
  ~SecretString() { wipe_string(value_); }

  std::string& value() noexcept { return value_; }
  const std::string& value() const noexcept { return value_; }

 private:
  std::string value_;
};

// HMAC-SHA256 of data under key, as 64 lowercase hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace tarv
