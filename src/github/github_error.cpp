/*
 * Turns a failed answer into an error that names the method, path and status and carries the wait
 * GitHub asked for. The delay is parsed leniently: an unusable header gives 0 and does not hide
 * the request's own failure behind a second one.
 */
#include "github/github_error.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/json.hpp"

namespace tarv {

// The message passes through the JSON writer, so quotes and line breaks in it come out escaped.
std::string GitHubError::debug_string() const {
  return fmt::format("GitHubError {{ message: {}, status: {}, retry_after: {} }}", compact_json(Json(message())),
                     status_, retry_after_);
}

GitHubError make_github_error(std::string_view method, std::string_view path, unsigned status,
                              std::optional<std::string_view> retry_after_header) {
  // Without a "?" the search gives npos and substr keeps the whole path.
  const std::string_view shown = path.substr(0, path.find('?'));
  return GitHubError(fmt::format("GitHub {} {} returned {}", method, shown, status),
                     static_cast<std::uint16_t>(status), parse_retry_after(retry_after_header), std::string(shown));
}

std::uint64_t parse_retry_after(std::optional<std::string_view> header) {
  if (!header) return 0;
  std::string_view text = *header;
  for (char c : text) {
    if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return 0;
  }
  // from_chars takes no leading "+"; a second sign after it stays invalid.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
  }
  double seconds = 0;
  // The whole text must be consumed: "1.5" gives 1500 ms and "1e3" gives 1000000, while "10 s"
  // gives 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // from_chars also accepts "inf" and "nan", which are turned away here together with zero and
  // negative values.
  if (!std::isfinite(seconds) || !(seconds > 0)) return 0;
  const double millis = seconds * 1000.0;
  // The bound is 2^64. Converting a double that large to a 64-bit integer is undefined, so it is
  // capped first.
  if (millis >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(millis);
}

}  // namespace tarv
