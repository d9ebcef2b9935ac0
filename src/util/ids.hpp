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

// count letters and digits from the secure random source, each of the 62
// equally likely (names of temporary files and directories).
std::string random_alnum(std::size_t count);

// Lowercase hex of bytes.
std::string hex_encode(std::string_view bytes);

// Lowercase hex SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for files too large to hold.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // Lowercase hex of the digest; the stream is finished afterwards.
  std::string hex_digest();

 private:
  void* context_;
};

// A string hashes its own bytes; any other value its compact JSON text.
std::string sha256_hex_of_json(const Json& value);

// A Codex session id: 36 characters, "-" at positions 8, 13, 18 and 23, 0-9
// and a-f elsewhere.
bool is_lower_session_id(std::string_view text);

// The same shape with hex digits of either case, as Codex names its session
// files.
bool is_session_id(std::string_view text);

// A job id: 1 to 100 ASCII letters, digits, "_" and "-".
bool is_job_id(std::string_view text);

}  // namespace tarv
