// ASCII case folding, for names that protocols compare without case (header
// names, URL schemes and hosts, repository names).
#pragma once

#include <string>
#include <string_view>

namespace tarv {

// The text with A-Z turned into a-z; every other byte unchanged.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tarv
