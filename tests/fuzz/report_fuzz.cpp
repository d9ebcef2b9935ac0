// The agent's final message: a report that validates renders as a review
// within GitHub's limits, validates again unchanged, carries a marker that
// reads back, and every finding on a line the findings check reports as added
// becomes an inline comment.
#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "report/final_report.hpp"
#include "report/output_error.hpp"
#include "report/review_body.hpp"
#include "report/review_comments.hpp"
#include "report/review_marker.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json report;
  try {
    report = parse_json(text);
  } catch (const Error&) {
    return 0;
  }
  Json normalised;
  try {
    normalised = validate_final_report(report);
  } catch (const OutputError&) {
    return 0;  // too long to publish: refused as output, never stored
  } catch (const Error&) {
    return 0;
  }
  const std::string stored = compact_json(normalised);
  FUZZ_CHECK(stored.size() <= kStoredReportMaxBytes, stored.substr(0, 200));
  FUZZ_CHECK(compact_json(validate_final_report(normalised)) == stored, stored);
  FUZZ_CHECK(compact_json(validate_final_report(parse_json(stored))) == stored, stored);

  // The patch the findings check makes when every finding sits on an added
  // line: per path in order of first appearance, its lines ascending.
  std::vector<std::pair<std::string, std::set<std::uint64_t>>> sections;
  for (const Json& finding : normalised["findings"]) {
    FUZZ_CHECK(finding["line"].is_number_unsigned() && finding["line"].get<std::uint64_t>() >= 1, stored);
    FUZZ_CHECK(finding["id"].is_string() && finding["id"].get<std::string>().size() == 20, stored);
    const std::string path = finding["path"].get<std::string>();
    auto section = std::find_if(sections.begin(), sections.end(), [&](const auto& s) { return s.first == path; });
    if (section == sections.end()) section = sections.insert(sections.end(), {path, {}});
    section->second.insert(finding["line"].get<std::uint64_t>());
  }
  std::string patch;
  for (const auto& [path, lines] : sections) {
    patch += "+++ b/" + path + "\n";
    for (std::uint64_t line : lines) patch += "@@ -0,0 +" + std::to_string(line) + ",1 @@\n+\n";
  }
  const Json comments = build_review_comments(normalised, patch, Json::array());
  FUZZ_CHECK(comments.size() == normalised["findings"].size(), patch);
  for (std::size_t i = 0; i < comments.size(); ++i) {
    FUZZ_CHECK(comments[i]["path"] == normalised["findings"][i]["path"], compact_json(comments[i]));
    FUZZ_CHECK(comments[i]["line"] == normalised["findings"][i]["line"], compact_json(comments[i]));
  }

  const Json job = {{"id", "job-1"},
                    {"repo", "owner/repo"},
                    {"number", 7},
                    {"comparison", {{"head", std::string(40, 'a')}, {"base", std::string(40, 'b')}, {"target", "main"}}},
                    {"report", normalised},
                    {"settings", {{"model", "gpt-5"}, {"effort", "high"}}},
                    {"guidanceFingerprint", std::string(64, 'c')}};
  std::string body;
  try {
    body = render_review_body(job, Json::array(), Json::array());
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("a validated report does not render: ") + e.what());
  }
  FUZZ_CHECK(is_valid_utf8(body), body.substr(0, 200));
  FUZZ_CHECK(utf16_length(body) <= kReviewBodyMaxUnits, body.substr(0, 200));
  const std::optional<Json> marker = parse_review_marker(body);
  FUZZ_CHECK(marker && compact_json(*marker) == compact_json(review_marker_data(job)), body.substr(0, 300));
  return 0;
}
