/*
 * Turns bytes into base64 text and back by moving bits through an integer, 24 at a time when
 * encoding and 6 at a time when decoding. One encoder serves both alphabets, while the two
 * decoders share only the symbol lookup, because they differ in padding and in how they report
 * failure. Both decoders refuse nonzero leftover bits, so each byte string has one accepted text
 * per alphabet.
 */
#include "util/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarv {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from kStandard only in symbols 62 and 63, the two that the decoders pass to
// symbol_value.
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // The exact padded size: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast through uint8_t keeps a negative char from spreading its sign over the higher bits.
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint32_t(std::uint8_t(bytes[i + 2]));
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One byte left gives two symbols, two give three. "M" (77) becomes 19 and 16, so "TQ==" padded
  // and "TQ" unpadded.
  std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
  if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
  out += alphabet[(n >> 18) & 63];
  out += alphabet[(n >> 12) & 63];
  if (rest == 2) out += alphabet[(n >> 6) & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

// The value of a symbol of the alphabet whose last two symbols are given, or -1.
int symbol_value(char c, char symbol62, char symbol63) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == symbol62) return 62;
  if (c == symbol63) return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

std::string base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw Error(fmt::format("Invalid base64 length {}", text.size()));
  std::size_t padding = 0;
  // The length is a multiple of four here, so a nonempty text has a second-to-last symbol. An "="
  // elsewhere stays in the data and fails as an invalid symbol.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_end = text.size() - padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    const int v = symbol_value(text[i], '+', '/');
    if (v < 0) {
      wipe_string(out);
      throw Error(fmt::format("Invalid base64 symbol at offset {}", i));
    }
    // acc is not masked: old bits shift out at the top, and at most 12 low bits matter at a time.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The padded group's leftover bits (2 or 4) must be zero, or two texts
  // would decode to the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) {
    // "TR==" ends here: R is 17, whose low four bits are 0001, while "TQ==" leaves 0000.
    wipe_string(out);
    throw Error("Invalid base64 padding");
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // A single symbol over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  // The last, incomplete group adds at most two bytes.
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = symbol_value(c, '-', '_');
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits (2 or 4) are padding of the last character and must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace tarv
