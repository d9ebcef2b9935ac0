// The final report of a review: the JSON Schema the agent answers with, and
// the validation that every boundary (provider, worker, service) applies.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::size_t kSummaryMaxUnits = 16'000;
inline constexpr std::size_t kTitleMaxUnits = 300;
inline constexpr std::size_t kFindingBodyMaxUnits = 4'000;
inline constexpr std::size_t kMaxFindings = 100;
inline constexpr std::size_t kStoredReportMaxBytes = 45'000;
inline constexpr std::size_t kPublishedReportMaxUnits = 50'000;
// The agent's final message as a file: a valid report is at most
// kStoredReportMaxBytes compact but may come with every character escaped
// and freely laid out, which a generous multiple still holds.
inline constexpr std::size_t kFinalMessageMaxBytes = 4 * 1024 * 1024;

// The schema of the agent's last message, built fresh on each call.
Json final_report_schema();

// Checks a report (any JSON value, left unchanged) and returns its normalised
// copy: exactly `summary` and `findings`, each finding with `line` as an
// unsigned integer and its `id` set. Fails with Error "Invalid final review
// report" or "Invalid finding in final review report", or with OutputError
// (kind "output") when the report cannot be published within GitHub's limits.
Json validate_final_report(const Json& report);

// Removes leading and trailing blanks: U+0009-U+000D, U+0020, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF.
// Deliberately not White_Space: U+0085 stays, U+FEFF goes.
std::string_view trim_blank(std::string_view text);

// The id of a finding: 20 hex digits that depend on the path and on the
// title up to case and surrounding blanks.
std::string finding_id(std::string_view path, std::string_view title);

// The findings section of a review body; empty when there are no findings.
std::string render_findings_markdown(const Json& report);

}  // namespace tarv
