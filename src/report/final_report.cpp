/*
 * Decides whether a report from the agent can be stored and posted, and prepares the copy that is.
 * Validation goes from the outside in: the summary and the findings array, then each finding, then
 * the size of the whole, which can only be measured on the normalised copy and its rendered
 * markdown. The renderer used for that measurement also writes the findings of the posted body.
 * Blank trimming feeds both the emptiness checks and the finding id, so outer blanks neither make
 * a title count as filled nor change its id.
 */
#include "report/final_report.hpp"

#include <cmath>
#include <cstdint>

#include "report/output_error.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/repo_path.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

constexpr std::string_view kInvalidReport = "Invalid final review report";
constexpr std::string_view kInvalidFinding = "Invalid finding in final review report";

// Byte length of a blank character that text starts with, or 0.
std::size_t leading_blank(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  // Tested before the three-byte guard below, so that a text consisting of U+00A0 alone is still
  // recognised.
  if (s.size() >= 2 && b(0) == 0xC2 && b(1) == 0xA0) return 2;
  if (s.size() < 3) return 0;
  // Packs three UTF-8 bytes into one number so that they compare like a code point. U+2003 is E2
  // 80 83, giving 0xE28083, which falls in the U+2000 range and returns 3.
  const std::uint32_t c = (std::uint32_t(b(0)) << 16) | (std::uint32_t(b(1)) << 8) | b(2);
  const bool blank = c == 0xE19A80                       // U+1680
                     || (c >= 0xE28080 && c <= 0xE2808A)  // U+2000..U+200A
                     || c == 0xE280A8 || c == 0xE280A9    // U+2028, U+2029
                     || c == 0xE280AF || c == 0xE2819F    // U+202F, U+205F
                     || c == 0xE38080 || c == 0xEFBBBF;   // U+3000, U+FEFF
  return blank ? 3 : 0;
}

// Byte length of a blank character that text ends with, or 0.
std::size_t trailing_blank(std::string_view s) {
  // Tries the last one, two and three bytes as one whole character. The length must equal n: for
  // the suffix " x", leading_blank gives 1 at n = 2, which is no match. A text ending in C2 A0
  // fails at n = 1 and matches at n = 2.
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && leading_blank(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool is_blank(std::string_view text) { return trim_blank(text).empty(); }

// A string member that is not blank and at most max_units UTF-16 units long.
bool is_bounded_text(const Json* value, std::size_t max_units) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  return !is_blank(text) && utf16_length(text) <= max_units;
}

// Exactly 2^64, which a double holds. 2^64-1 has no exact double and would round up to this value,
// so the limit is compared with a strict "less than".
constexpr double kTwoTo64 = 18446744073709551616.0;

// A line number: integral, from 1 to 2^64-1. The JSON reader gives larger
// integers as floating-point numbers; no later step (the findings check, the
// inline comments) can hold them, so they are refused here.
bool is_line_number(const Json* value) {
  if (value == nullptr) return false;
  // Comes before the signed test, which also accepts unsigned values: 2^63 read as a signed number
  // would turn negative and be refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() >= 1;
  if (value->is_number_integer()) return value->get<std::int64_t>() >= 1;
  if (value->is_number_float()) {
    const double d = value->get<double>();
    return std::isfinite(d) && d >= 1 && d < kTwoTo64 && std::floor(d) == d;
  }
  return false;
}

// A line that passed is_line_number as an unsigned integer.
Json normalised_line(const Json& line) {
  // The cast is defined only for values inside the unsigned range, which is_line_number has
  // checked. A line given as 42.0 becomes 42.
  if (line.is_number_float()) return Json(static_cast<std::uint64_t>(line.get<double>()));
  return Json(line.get<std::uint64_t>());
}

// Checks the five required members; the severities must stay in step with the enum in
// final_report_schema.
bool finding_passes(const Json& finding) {
  if (!finding.is_object()) return false;
  const Json* severity = json_find(finding, "severity");
  if (severity == nullptr || !severity->is_string()) return false;
  const auto& s = severity->get_ref<const std::string&>();
  if (s != "critical" && s != "high" && s != "medium" && s != "low") return false;
  if (!is_bounded_text(json_find(finding, "title"), kTitleMaxUnits)) return false;
  if (!is_bounded_text(json_find(finding, "body"), kFindingBodyMaxUnits)) return false;
  if (!is_line_number(json_find(finding, "line"))) return false;
  const Json* path = json_find(finding, "path");
  return path != nullptr && path->is_string() &&
         is_valid_repository_path(path->get_ref<const std::string&>());
}

Json string_type() { return Json{{"type", "string"}}; }

}  // namespace

std::string_view trim_blank(std::string_view text) {
  while (std::size_t n = leading_blank(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_blank(text)) text.remove_suffix(n);
  return text;
}

// Hashing a JSON array keeps the border between path and title: ("a", "bc") and ("ab", "c") give
// different keys. Line and body stay out, so a finding that moves or is reworded below its title
// keeps its id. Changing the recipe would stop new ids from matching those of findings already
// published.
std::string finding_id(std::string_view path, std::string_view title) {
  const Json key = Json::array({std::string(path), to_lower_full(trim_blank(title))});
  return sha256_hex_of_json(key).substr(0, 20);
}

// The schema fixes shape and types only. Length limits, the number of findings, the line range and
// path validity are left to validate_final_report.
Json final_report_schema() {
  Json finding = Json::object();
  finding["type"] = "object";
  finding["additionalProperties"] = false;
  finding["properties"] = Json{{"title", string_type()},
                               {"body", string_type()},
                               {"path", string_type()},
                               {"line", Json{{"type", "integer"}}},
                               {"severity", Json{{"enum", {"critical", "high", "medium", "low"}}}}};
  finding["required"] = Json::array({"title", "body", "path", "line", "severity"});

  Json schema = Json::object();
  schema["type"] = "object";
  schema["additionalProperties"] = false;
  schema["properties"] = Json{{"summary", string_type()},
                              {"findings", Json{{"type", "array"}, {"items", std::move(finding)}}}};
  schema["required"] = Json::array({"summary", "findings"});
  return schema;
}

Json validate_final_report(const Json& report) {
  if (!report.is_object()) throw Error(std::string(kInvalidReport));
  const Json* summary = json_find(report, "summary");
  if (!is_bounded_text(summary, kSummaryMaxUnits)) throw Error(std::string(kInvalidReport));
  const Json* findings = json_find(report, "findings");
  // An empty array passes: a review may have nothing to report.
  if (findings == nullptr || !findings->is_array() || findings->size() > kMaxFindings) {
    throw Error(std::string(kInvalidReport));
  }

  Json normalised_findings = Json::array();
  for (const Json& finding : *findings) {
    // One bad finding rejects the whole report; none is dropped silently.
    if (!finding_passes(finding)) throw Error(std::string(kInvalidFinding));
    // The finding is copied whole, and an id that came with it is overwritten below.
    Json copy = finding;
    copy["line"] = normalised_line(finding.at("line"));
    copy["id"] = finding_id(finding.at("path").get_ref<const std::string&>(),
                            finding.at("title").get_ref<const std::string&>());
    normalised_findings.push_back(std::move(copy));
  }

  Json normalised = Json::object();
  normalised["summary"] = *summary;
  normalised["findings"] = std::move(normalised_findings);

  // Reports within each single limit can still be too large together: ten ASCII bodies of 4,000
  // characters and a summary of 6,000 already exceed 45,000 stored bytes. Stored size counts UTF-8
  // bytes, published size UTF-16 units, so neither check implies the other.
  const std::size_t published_units =
      utf16_length(summary->get_ref<const std::string&>()) +
      utf16_length(render_findings_markdown(normalised));
  if (compact_json(normalised).size() > kStoredReportMaxBytes ||
      published_units > kPublishedReportMaxUnits) {
    throw OutputError::report_too_long();
  }
  return normalised;
}

std::string render_findings_markdown(const Json& report) {
  const Json* findings = json_find(report, "findings");
  if (findings == nullptr || !findings->is_array() || findings->empty()) return {};
  std::string out = "\n\nFindings:\n";
  bool first = true;
  for (const Json& finding : *findings) {
    if (!first) out += '\n';
    first = false;
    const Json* line = json_find(finding, "line");
    out += "\n- **";
    out += json_str_field(finding, "severity");
    out += ": ";
    out += json_str_field(finding, "title");
    out += "** (";
    out += json_str_field(finding, "path");
    out += ':';
    out += line == nullptr ? std::string("null") : compact_json(*line);
    out += ")\n\n  ";
    for (char c : json_str_field(finding, "body")) {
      out += c;
      // Two spaces after each line break keep the body inside its list item. They count towards
      // the published size, which is why the rendered text is measured rather than the raw fields.
      if (c == '\n') out += "  ";
    }
  }
  return out;
}

}  // namespace tarv
