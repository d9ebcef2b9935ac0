/*
 * Turns a dotted version into three numbers: the whole text is split at its dots first, then each
 * part is checked and converted in turn, so a wrong number of parts is reported before a bad
 * digit.
 */
#include "install/release_version.hpp"

#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

ReleaseVersion parse_release_version(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // Empty pieces are kept, so "1..2" gives three parts and fails on the empty middle one, while
    // "1.2.3." gives four and fails on the count.
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) throw Error(fmt::format("Invalid stable Tarv release version: {}", printable_text(text)));
  std::uint64_t numbers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = parts[i];
    bool digits = !part.empty();
    for (char c : part) digits = digits && c >= '0' && c <= '9';
    if (!digits || (part.size() > 1 && part[0] == '0')) {
      throw Error(fmt::format("Invalid stable release version: {}", printable_text(text)));
    }
    // The part holds only digits by now, so overflow is the one failure left: 18446744073709551616
    // is one too large.
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
    if (error != std::errc()) {
      throw Error("Invalid release version",
                  std::make_exception_ptr(Error("number too large to fit in target type")));
    }
  }
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

}  // namespace tarv
