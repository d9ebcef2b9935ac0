// Identifiers, tokens and fingerprints.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// 16 bytes of the secure random source as 32 lowercase hex characters.
std::string random_hex_id();

// Fills the buffer from the secure random source.
void secure_random_bytes(void* data, std::size_t size);

// Lowercase hex of bytes.
std::string hex_encode(std::string_view bytes);

// Lowercase hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// A string hashes its own bytes; any other value its compact JSON text.
std::string sha256_hex_of_json(const Json& value);

}  // namespace tarv
