// The table of pull-request jobs of the status text, with the reasons and
// full labels below it and the count of jobs left out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarv {

inline constexpr std::size_t kCommandListLimit = 10;
inline constexpr std::size_t kRecentReviewLimit = 5;

// Writes the first `limit` jobs in list order. `stored`, when above the
// list's size, is how many such jobs there are, of which the list holds only
// the newest.
void render_job_table(std::string& out, const std::vector<Json>& jobs, std::size_t limit, std::size_t stored = 0);

}  // namespace tarv
