#include "util/job_states.hpp"

namespace tarv {

bool is_final_job_state(std::string_view state) {
  return state == job_state::kCompleted || state == job_state::kSuperseded ||
         state == job_state::kCancelled;
}

bool is_unfinished_job_state(std::string_view state) {
  return state == job_state::kQueued || state == job_state::kHeld ||
         state == job_state::kRetrying || state == job_state::kReviewing ||
         state == job_state::kPublishing || state == job_state::kPaused;
}

}  // namespace tarv
