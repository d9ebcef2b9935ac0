// Stable release versions: major.minor.patch, compared as numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace tarv {

struct ReleaseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// Exactly three dot-separated parts of ASCII digits, none with a leading zero
// unless it is "0". Fails with "Invalid stable Tarv release version: {}" (not
// three parts), "Invalid stable release version: {}" (a bad part) or
// "Invalid release version" (a part above 64 bits).
ReleaseVersion parse_release_version(std::string_view text);

}  // namespace tarv
