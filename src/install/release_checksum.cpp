/*
 * Decides whether a digest computed elsewhere agrees with a release's checksum list. The list is
 * walked line by line, and digest_for yields a digest only for a well-formed line that names the
 * wanted file. Other lines are skipped rather than rejected, so the verdict rests on the count of
 * matches and the comparison made at the match.
 */
#include "install/release_checksum.hpp"

#include <cstddef>
#include <optional>

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace {

constexpr std::size_t kDigestLength = 64;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The digest of a line that names the file, else nothing.
std::optional<std::string_view> digest_for(std::string_view line, std::string_view name) {
  // Longer than 66 characters means a nonempty name, and keeps the indexes below in range.
  if (line.size() <= kDigestLength + 2) return std::nullopt;
  for (std::size_t i = 0; i < kDigestLength; ++i) {
    if (!is_hex(line[i])) return std::nullopt;
  }
  if (line[kDigestLength] != ' ' || (line[kDigestLength + 1] != ' ' && line[kDigestLength + 1] != '*')) {
    return std::nullopt;
  }
  if (line.substr(kDigestLength + 2) != name) return std::nullopt;
  return line.substr(0, kDigestLength);
}

}  // namespace

void verify_release_checksum(std::string_view list, std::string_view name, std::string_view digest) {
  if (!is_valid_utf8(list)) throw Error("Release checksum list is not valid UTF-8");
  std::size_t matches = 0;
  bool equal = false;
  while (true) {
    const std::size_t end = list.find('\n');
    std::string_view line = list.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (const auto found = digest_for(line, name)) {
      ++matches;
      // A second match overwrites this result, but then the count below already fails.
      equal = ascii_lower(*found) == ascii_lower(digest);
    }
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  if (matches != 1 || !equal) throw Error("Tarv release checksum verification failed");
}

}  // namespace tarv
