#include "inspection/findings_check.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "inspection/comparison.hpp"
#include "inspection/git_runner.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

constexpr std::size_t kKeptLineBytes = 256;
constexpr std::uint64_t kMaxLine = std::numeric_limits<std::uint64_t>::max();

struct LineRequest {
  std::string path;
  std::set<std::uint64_t> lines;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of ASCII digits at the front of text; false when there is none.
bool take_digits(std::string_view& text, std::string_view* digits = nullptr) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  if (n == 0) return false;
  if (digits != nullptr) *digits = text.substr(0, n);
  text.remove_prefix(n);
  return true;
}

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The new side's first line of a hunk header "@@ -a[,b] +c[,d] @@…": c, or 0
// when c does not fit in 64 bits; none for a line of another shape.
std::optional<std::uint64_t> hunk_new_start(std::string_view line) {
  std::string_view start;
  if (!take(line, "@@ -") || !take_digits(line) || (take(line, ",") && !take_digits(line)) || !take(line, " +") ||
      !take_digits(line, &start) || (take(line, ",") && !take_digits(line)) || !take(line, " @@")) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : start) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMaxLine - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The path of a new-side file header "+++ b/PATH" or "+++ "b/PATH"" (git
// quotes a path with unusual bytes C-style); none for any other line. git
// ends the header with a TAB when the path holds a blank; a path's own TAB
// is always quoted, so a trailing one is never part of the name.
std::optional<std::string> new_side_path(std::string_view line) {
  if (!take(line, "+++ ")) return std::nullopt;
  if (line.ends_with('\t')) line.remove_suffix(1);
  std::string name;
  if (line.empty() || line.front() != '"') {
    name = line;
  } else {
    line.remove_prefix(1);
    while (true) {
      if (line.empty()) return std::nullopt;
      const char c = line.front();
      line.remove_prefix(1);
      if (c == '"') break;
      if (c != '\\') {
        name.push_back(c);
        continue;
      }
      if (line.empty()) return std::nullopt;
      const char e = line.front();
      line.remove_prefix(1);
      if (e >= '0' && e <= '3' && line.size() >= 2 && line[0] >= '0' && line[0] <= '7' && line[1] >= '0' &&
          line[1] <= '7') {
        name.push_back(static_cast<char>((e - '0') * 64 + (line[0] - '0') * 8 + (line[1] - '0')));
        line.remove_prefix(2);
        continue;
      }
      static constexpr std::string_view kFrom = "abtnvfr\\\"";
      static constexpr std::string_view kTo = "\a\b\t\n\v\f\r\\\"";
      const std::size_t at = kFrom.find(e);
      if (at == std::string_view::npos) return std::nullopt;
      name.push_back(kTo[at]);
    }
    if (!line.empty()) return std::nullopt;
  }
  if (!name.starts_with("b/")) return std::nullopt;
  return name.substr(2);
}

// Follows the hunks of one path's diff. Only the file section whose header
// names exactly the requested path counts: a finding path that is a
// directory (or spells a file through "." components) would otherwise
// collect the added lines of other files.
class AddedLineMatcher {
 public:
  explicit AddedLineMatcher(const LineRequest& request)
      : request_(request),
        // Long enough for the section header of this path, even quoted.
        kept_limit_(std::max(kKeptLineBytes, 4 * request.path.size() + 16)) {}

  void feed(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (line_.size() < kept_limit_) line_.append(piece.substr(0, kept_limit_ - line_.size()));
      if (newline == std::string_view::npos) return;
      chunk.remove_prefix(newline + 1);
      step(utf8_lossy(line_));
      line_.clear();
    }
  }

  // After the run has succeeded: the last line without a line feed.
  const std::set<std::uint64_t>& finish() {
    if (!line_.empty()) step(utf8_lossy(line_));
    line_.clear();
    return found_;
  }

 private:
  void step(const std::string& line) {
    if (const auto start = hunk_new_start(line)) {
      current_ = *start;
      in_hunk_ = true;
      return;
    }
    if (!in_hunk_) {
      if (line.starts_with("diff ")) {
        in_section_ = false;
      } else if (line.starts_with("+++ ")) {
        const auto path = new_side_path(line);
        in_section_ = path && *path == request_.path;
      }
      return;
    }
    const char kind = line.empty() ? '\0' : line.front();
    if (line.empty()) {
      in_hunk_ = false;
    } else if (kind == ' ') {
      advance();
    } else if (kind == '+') {
      if (in_section_ && request_.lines.count(current_) > 0) found_.insert(current_);
      advance();
    } else if (kind != '-' && kind != '\\') {
      in_hunk_ = false;
    }
  }

  void advance() {
    if (current_ < kMaxLine) ++current_;
  }

  const LineRequest& request_;
  const std::size_t kept_limit_;
  std::string line_;
  std::uint64_t current_ = 0;
  bool in_hunk_ = false;
  bool in_section_ = false;
  std::set<std::uint64_t> found_;
};

}  // namespace

boost::asio::awaitable<std::string> check_findings_against_diff(Json comparison, Json findings,
                                                                CancellationToken cancel) {
  if (!findings.is_array()) throw Error("Invalid findings");
  std::vector<LineRequest> requests;
  for (const Json& finding : findings) {
    const Json* path_value = json_find(finding, "path");
    std::string path = check_repository_path(path_value != nullptr ? *path_value : Json(nullptr));
    const Json* line_value = json_find(finding, "line");
    const auto line = json_uint_in_range(line_value != nullptr ? *line_value : Json(nullptr), 1, kMaxLine);
    if (!line) throw Error("Invalid finding line");
    auto entry = std::find_if(requests.begin(), requests.end(), [&](const LineRequest& r) { return r.path == path; });
    if (entry == requests.end()) entry = requests.insert(requests.end(), LineRequest{std::move(path), {}});
    entry->lines.insert(*line);
  }

  std::string patch;
  for (const LineRequest& request : requests) {
    GitRun diff;
    diff.args = comparison_diff_args(comparison, Json(request.path));
    diff.dir = inspection_source_dir(comparison);
    diff.cancel = cancel;
    AddedLineMatcher matcher(request);
    GitChunkConsumer consume = [&matcher](std::string_view chunk) { matcher.feed(chunk); };
    co_await stream_inspection_git(std::move(diff), std::move(consume));
    const std::set<std::uint64_t>& found = matcher.finish();
    if (found.empty()) continue;
    patch += "+++ b/" + request.path + "\n";
    for (const std::uint64_t line : found) patch += "@@ -0,0 +" + std::to_string(line) + ",1 @@\n+\n";
  }
  co_return patch;
}

}  // namespace tarv
