// The order of the review lists in the status text: open reviews that need
// the operator first, then those in progress, then the rest, newest first in
// each group; recent reviews newest first. Callers sort stably.
#pragma once

#include <cstdint>
#include <utility>

#include "util/json.hpp"

namespace tarv {

// (group, updatedAt): group 0 held/failed/paused, 1 reviewing/publishing,
// 2 anything else; updatedAt 0 unless an integer that fits a signed 64 bits.
std::pair<int, std::int64_t> job_sort_key(const Json& job);

// Whether a must stand strictly before b.
bool compare_open_reviews(const Json& a, const Json& b);
bool compare_recent_reviews(const Json& a, const Json& b);

// "completed", "cancelled" or "superseded".
bool is_finished_job(const Json& job);

}  // namespace tarv
