// Comparison and signatures of secrets: never in time that depends on where
// two values differ.
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// True when both texts are equal. Different lengths fail at once; equal
// lengths are compared in constant time (CRYPTO_memcmp).
bool constant_time_equal(std::string_view a, std::string_view b);

// HMAC-SHA256 of data under key, as 64 lowercase hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace tarv
