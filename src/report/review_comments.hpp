// Inline comments of a posted review: findings placed on lines that the
// pull request adds, each finding id commented once per pull request.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// New-side path -> new-side numbers of the lines the diff adds to it.
using AddedLines = std::map<std::string, std::set<std::uint64_t>, std::less<>>;

// Reads the added lines of a unified diff.
AddedLines read_added_lines(std::string_view patch);

// The ReviewComment list ({path, line, side "RIGHT", body}) for the findings of
// report (a FinalReport or null) that sit on added lines of patch and whose id
// is not among the previous findings' ids. Never fails.
Json build_review_comments(const Json& report, std::string_view patch, const Json& previous_findings);

}  // namespace tarv
