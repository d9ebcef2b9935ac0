// The kinds of failure a worker reports with the job action `failed` and the
// service reads to retry, replace or pause the job; a delegated task keeps the
// provider's kinds as its `errorKind`. Older peers and saved task files read
// the same words, so they never change.
#pragma once

#include <string_view>

namespace tarv {

namespace failure_kind {
// The provider's kinds. "auth", "quota" and "config" need the operator;
// "output" is a report that a resume of the session can correct; "restart"
// needs a fresh review; "transient" may be retried; "interrupted" was stopped
// on the worker.
inline constexpr std::string_view kAuth = "auth";
inline constexpr std::string_view kQuota = "quota";
inline constexpr std::string_view kConfig = "config";
inline constexpr std::string_view kOutput = "output";
inline constexpr std::string_view kRestart = "restart";
inline constexpr std::string_view kTransient = "transient";
inline constexpr std::string_view kInterrupted = "interrupted";
// Codex cannot be found on the worker: nothing changes until the operator
// puts it there.
inline constexpr std::string_view kCodexNotFound = "codex-not-found";
// The review's directory is reached through a link inside the worker's home,
// which Codex refuses: nothing changes until the operator replaces the link.
inline constexpr std::string_view kLinkedReviewDirectory = "linked-review-directory";
// The pull request moved while the worker fetched it.
inline constexpr std::string_view kSuperseded = "superseded";
}  // namespace failure_kind

}  // namespace tarv
