/*
 * States are matched exactly, case included, against the header's two lists; a text in neither,
 * even an empty one, counts as unfinished but not as known.
 */
#include "util/job_states.hpp"

#include <algorithm>

namespace tarv {

bool is_final_job_state(std::string_view state) {
  return std::find(kFinalJobStates.begin(), kFinalJobStates.end(), state) != kFinalJobStates.end();
}

bool is_unfinished_job_state(std::string_view state) { return !is_final_job_state(state); }

bool is_known_job_state(std::string_view state) {
  return is_final_job_state(state) ||
         std::find(kKnownUnfinishedJobStates.begin(), kKnownUnfinishedJobStates.end(), state) !=
             kKnownUnfinishedJobStates.end();
}

}  // namespace tarv
