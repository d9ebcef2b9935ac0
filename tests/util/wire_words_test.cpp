#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "util/failure_kinds.hpp"
#include "util/job_states.hpp"

namespace tarv {
namespace {

// Stored jobs, delegated task files and workers or services of other builds
// read these words: a renamed constant must not change its text.
TEST(WireWords, JobStatesAndFailureKindsKeepTheirSpelling) {
  const std::pair<std::string_view, std::string_view> words[] = {
      {job_state::kQueued, "queued"},
      {job_state::kHeld, "held"},
      {job_state::kRetrying, "retrying"},
      {job_state::kReviewing, "reviewing"},
      {job_state::kPublishing, "publishing"},
      {job_state::kPaused, "paused"},
      {job_state::kCompleted, "completed"},
      {job_state::kSuperseded, "superseded"},
      {job_state::kCancelled, "cancelled"},
      {failure_kind::kAuth, "auth"},
      {failure_kind::kQuota, "quota"},
      {failure_kind::kConfig, "config"},
      {failure_kind::kOutput, "output"},
      {failure_kind::kRestart, "restart"},
      {failure_kind::kTransient, "transient"},
      {failure_kind::kInterrupted, "interrupted"},
      {failure_kind::kCodexNotFound, "codex-not-found"},
      {failure_kind::kLinkedReviewDirectory, "linked-review-directory"},
      {failure_kind::kSuperseded, "superseded"},
  };
  for (const auto& [constant, word] : words) EXPECT_EQ(constant, word);
}

}  // namespace
}  // namespace tarv
