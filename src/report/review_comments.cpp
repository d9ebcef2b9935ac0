#include "report/review_comments.hpp"

#include <limits>
#include <optional>

namespace tarv {
namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

// The leading ASCII digits of text as an unsigned 64-bit number; none when
// there are none or they do not fit.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    if (value > (kMaxCounter - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  return value;
}

// The new-side start of a hunk header: the digits after its first "+".
std::optional<std::uint64_t> hunk_header_new_start(std::string_view header) {
  const std::size_t plus = header.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  std::string_view part = header.substr(plus + 1);
  part = part.substr(0, part.find('+'));
  return leading_number(part);
}

// Old and new line counts of a hunk header "@@ -a[,b] +c[,d] @@" (a missing
// count is 1); none for a header of another shape.
struct HunkSize { std::uint64_t old_lines, new_lines; };
std::optional<HunkSize> hunk_size(std::string_view header) {
  auto range_count = [](std::string_view& rest, char sign) -> std::optional<std::uint64_t> {
    if (rest.empty() || rest.front() != sign) return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = rest.find(' ');
    std::string_view range = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t comma = range.find(',');
    if (comma == std::string_view::npos) return 1;
    return leading_number(range.substr(comma + 1));
  };
  std::string_view rest = header.substr(3);  // after "@@ "
  const auto old_lines = range_count(rest, '-');
  const auto new_lines = range_count(rest, '+');
  if (!old_lines || !new_lines) return std::nullopt;
  return HunkSize{*old_lines, *new_lines};
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

AddedLines read_added_lines(std::string_view patch) {
  AddedLines added;
  std::string current_path;
  std::uint64_t counter = 0;
  // Lines of the current hunk still to come on each side. A "+++ b/" line is a
  // file header whenever it is outside a hunk's counted lines (git's form
  // follows a "--- " line, the findings check's form stands alone); inside a
  // hunk it is an added line whose own text begins with "++".
  std::uint64_t old_left = 0, new_left = 0;

  std::size_t start = 0;
  while (true) {
    const std::size_t end = patch.find('\n', start);
    const std::string_view line = patch.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A line that cannot be hunk content ends a hunk whose counts were wrong.
    if (!line.empty() && std::string_view(" +-\\").find(line.front()) == std::string_view::npos) {
      old_left = new_left = 0;
    }
    const bool in_hunk = old_left > 0 || new_left > 0;

    if (!in_hunk && starts_with(line, "+++ b/")) {
      current_path = std::string(line.substr(6));
      added[current_path].clear();
    } else if (starts_with(line, "@@ ")) {
      if (const auto start_line = hunk_header_new_start(line)) counter = *start_line;
      const auto size = hunk_size(line);
      old_left = size ? size->old_lines : 0;
      new_left = size ? size->new_lines : 0;
    } else {
      if (in_hunk) {
        const char kind = line.empty() ? ' ' : line.front();
        if (kind != '+' && kind != '\\' && old_left > 0) --old_left;
        if (kind != '-' && kind != '\\' && new_left > 0) --new_left;
      }
      if (starts_with(line, "+") && !starts_with(line, "+++")) {
        const auto it = added.find(current_path);
        if (it != added.end()) it->second.insert(counter);
        if (counter < kMaxCounter) ++counter;
      } else if (!starts_with(line, "-") && !starts_with(line, "\\")) {
        if (counter < kMaxCounter) ++counter;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return added;
}

Json build_review_comments(const Json& report, std::string_view patch, const Json& previous_findings) {
  Json comments = Json::array();
  const Json* findings = json_find(report, "findings");
  if (findings == nullptr || !findings->is_array()) return comments;

  std::set<std::string, std::less<>> published;
  if (previous_findings.is_array()) {
    for (const Json& entry : previous_findings) published.insert(json_str_field(entry, "id"));
  }
  const AddedLines added = read_added_lines(patch);

  for (const Json& finding : *findings) {
    if (published.count(json_str_field(finding, "id")) > 0) continue;
    const auto file = added.find(json_str_field(finding, "path"));
    if (file == added.end()) continue;
    const Json* line = json_find(finding, "line");
    if (line == nullptr || !json_is_non_negative_integer(*line) ||
        file->second.count(line->get<std::uint64_t>()) == 0) {
      continue;
    }
    Json comment = Json::object();
    comment["path"] = finding.at("path");
    comment["line"] = *line;
    comment["side"] = "RIGHT";
    comment["body"] = "**" + json_str_field(finding, "severity") + ": " + json_str_field(finding, "title") +
                      "**\n\n" + json_str_field(finding, "body");
    comments.push_back(std::move(comment));
  }
  return comments;
}

}  // namespace tarv
