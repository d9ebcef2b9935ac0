/*
 * Reduces each job to a group and a time, and orders jobs by comparing those pairs. The
 * comparators are strict: jobs with equal keys are not before each other in either direction, as
 * the standard sorts require.
 */
#include "output/review_order.hpp"

#include <limits>
#include <string>

#include "util/job_states.hpp"

namespace tarv {

std::pair<int, std::int64_t> job_sort_key(const Json& job) {
  int group = 2;
  const Json* state = json_find(job, "state");
  if (state != nullptr && state->is_string()) {
    const auto& word = state->get_ref<const std::string&>();
    if (word == job_state::kHeld || word == "failed" || word == job_state::kPaused) {
      group = 0;
    } else if (word == job_state::kReviewing || word == job_state::kPublishing) {
      group = 1;
    }
  }
  std::int64_t updated = 0;
  const Json* at = json_find(job, "updatedAt");
  if (at != nullptr && at->is_number_unsigned()) {
    auto value = at->get<std::uint64_t>();
    // Unsigned values are tested first because the JSON library also reports them as integers. One
    // above the signed maximum, such as 2^63, leaves the time at 0 instead of turning negative.
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      updated = static_cast<std::int64_t>(value);
    }
  } else if (at != nullptr && at->is_number_integer()) {
    updated = at->get<std::int64_t>();
  }
  return {group, updated};
}

bool compare_open_reviews(const Json& a, const Json& b) {
  auto [group_a, updated_a] = job_sort_key(a);
  auto [group_b, updated_b] = job_sort_key(b);
  // A held job updated at 100 precedes a reviewing job updated at 900; times decide only within
  // one group.
  if (group_a != group_b) return group_a < group_b;
  return updated_a > updated_b;
}

bool compare_recent_reviews(const Json& a, const Json& b) {
  return job_sort_key(a).second > job_sort_key(b).second;
}

bool is_finished_job(const Json& job) {
  const Json* state = json_find(job, "state");
  // A job without a text state counts as unfinished, so it stays among the open reviews.
  if (state == nullptr || !state->is_string()) return false;
  return is_final_job_state(state->get_ref<const std::string&>());
}

}  // namespace tarv
