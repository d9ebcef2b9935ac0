/*
 * Builds the text of a posted review in two stages. The marker, heading, summary and findings must
 * fit the smaller base limit, or rendering throws. The section on earlier work then takes what
 * room is left under the full limit and shrinks instead of failing: first a titled list, then bare
 * numbered links, then a single sentence. Lengths are UTF-16 units in each of these checks.
 */
#include "report/review_body.hpp"

#include <algorithm>
#include <vector>

#include "github/origins.hpp"
#include "report/final_report.hpp"
#include "report/output_error.hpp"
#include "report/review_marker.hpp"
#include "util/unicode.hpp"

namespace tarv {
namespace {

// The first n scalar values of text (the whole text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t n) {
  // Counts the bytes that begin a character and cuts where character n+1 begins, so no multi-byte
  // character is split. For a 40-digit hash and n = 8, the count reaches 8 at index 8 and the
  // first eight digits are returned.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) return text.substr(0, i);
  }
  return text;
}

std::string without(std::string_view text, char removed) {
  std::string out;
  for (char c : text) {
    if (c != removed) out += c;
  }
  return out;
}

// A title as a link text: line breaks and brackets would end the link.
std::string link_title(std::string_view title) {
  std::string out(title);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '[' || c == ']'; },
                  ' ');
  return out;
}

std::string review_link(const Json& review) {
  std::string link = json_str_field(review, "html_url");
  return link.empty() ? json_str_field(review, "url") : link;
}

// The empty array is static because a reference is returned; one to a local value would dangle.
const Json& array_or_empty(const Json& value) {
  static const Json empty = Json::array();
  return value.is_array() ? value : empty;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string render_review_body(const Json& job, const Json& previous_findings,
                               const Json& earlier_reviews) {
  const std::string repo_address = github_web_origin() + "/" + json_str_field(job, "repo");
  const Json& comparison = json_member(job, "comparison");
  const std::string head = json_str_field(comparison, "head");
  const std::string base = json_str_field(comparison, "base");
  const std::string target = json_str_field(comparison, "target");
  const Json& report = json_member(job, "report");
  const Json* findings = json_find(report, "findings");
  const bool has_findings = findings != nullptr && findings->is_array() && !findings->empty();

  std::string body = render_review_marker(review_marker_data(job));
  body += "\n## Tarv review\n\nReviewed [";
  body += first_scalars(head, 8);
  body += "](" + repo_address + "/commit/" + head;
  body += ") against merge base [";
  body += first_scalars(base, 8);
  body += "](" + repo_address + "/commit/" + base;
  // The target stands in a code span, which a backtick would end. A backslash does not escape
  // inside such a span, so backticks are dropped.
  body += ") for `" + without(target, '`') + "`.\n\n";
  body += json_str_field(report, "summary");
  if (!has_findings) body += "\n\nNo actionable findings.";
  body += render_findings_markdown(report);

  // Measured before anything about earlier work is added; the fit tests below add their section's
  // length to this number.
  const std::size_t base_units = utf16_length(body);
  if (base_units > kReviewBodyBaseMaxUnits) {
    throw OutputError::rendered_findings_too_large();
  }

  std::vector<std::string> reported_ids;
  if (has_findings) {
    for (const Json& finding : *findings) reported_ids.push_back(json_str_field(finding, "id"));
  }
  std::vector<const Json*> earlier_findings;
  for (const Json& entry : array_or_empty(previous_findings)) {
    const std::string id = json_str_field(entry, "id");
    // A finding reported again already appears above, so only ids missing from this report count
    // as not reassessed.
    if (std::find(reported_ids.begin(), reported_ids.end(), id) == reported_ids.end()) {
      // Stores pointers into previous_findings, which outlives this vector.
      earlier_findings.push_back(&entry);
    }
  }
  const Json& reviews = array_or_empty(earlier_reviews);

  std::vector<std::string> lines;
  if (!earlier_findings.empty()) {
    // The empty entry becomes a blank line before the heading. With the line break put in front of
    // the joined lines, the body is followed by two breaks, and the same entry separates the two
    // sections.
    lines.emplace_back();
    lines.emplace_back("Earlier findings, not reassessed:");
    for (const Json* entry : earlier_findings) {
      lines.push_back("- [" + link_title(json_str_field(*entry, "title")) + "](" +
                      json_str_field(*entry, "url") + ")");
    }
  }
  if (!reviews.empty()) {
    lines.emplace_back();
    lines.emplace_back("Earlier reviews, findings not reassessed:");
    std::size_t n = 0;
    for (const Json& review : reviews) {
      lines.push_back("- [Earlier review " + std::to_string(++n) + "](" + review_link(review) + ")");
    }
  }
  if (lines.empty()) return body;

  const std::string full = "\n" + join_lines(lines);
  // A body of 58,900 units leaves 1,100 for this section; one unit more moves on to the compact
  // form.
  if (base_units + utf16_length(full) <= kReviewBodyMaxUnits) return body + full;

  // Too long in full: keep only the distinct links, first occurrence first.
  std::vector<std::string> links;
  auto take = [&](std::string link) {
    if (!link.empty() && std::find(links.begin(), links.end(), link) == links.end()) {
      links.push_back(std::move(link));
    }
  };
  // The order matters to the last fallback, which uses links.back(): review links follow the
  // finding links, so the end of the list is the last new review link if the reviews add any.
  for (const Json* entry : earlier_findings) take(json_str_field(*entry, "url"));
  for (const Json& review : reviews) take(review_link(review));

  std::vector<std::string> compact_lines;
  for (std::size_t k = 0; k < links.size(); ++k) {
    compact_lines.push_back("- [Earlier review " + std::to_string(k + 1) + "](" + links[k] + ")");
  }
  const std::string compact = "\n\nEarlier reviews, findings not reassessed:\n" + join_lines(compact_lines);
  if (base_units + utf16_length(compact) <= kReviewBodyMaxUnits) return body + compact;

  // This form is not measured again. It relies on the 1,000 units between the two limits, and so a
  // previous link above 499 units is left out while the history link stays.
  body += "\n\nEarlier findings not reassessed. See the ";
  if (!links.empty() && utf16_length(links.back()) <= kPreviousReviewLinkMaxUnits) {
    body += "[previous review](" + links.back() + ") and ";
  }
  const Json* number = json_find(job, "number");
  body += "[PR review history](" + repo_address + "/pull/" + (number ? compact_json(*number) : "null") + ").";
  return body;
}

}  // namespace tarv
