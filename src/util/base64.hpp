// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without padding (JWT segments, review markers).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarv {

// Standard alphabet, "=" padding.
std::string base64_encode(std::string_view bytes);

// Strict inverse of base64_encode: standard alphabet only, a length that is a
// multiple of four, "=" only as the padding of the last group, and zero
// unused bits. Throws Error naming what is wrong; the partial output is
// wiped before it is dropped.
std::string base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::string_view bytes);

// Strict inverse of base64url_encode: URL-safe alphabet only, no padding, no
// impossible length, and the unused bits of the last character must be zero.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tarv
