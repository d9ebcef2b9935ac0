// Retention of a worker's local review files: the sources, review directory,
// report and log of jobs the service reports as finished longer ago than the
// retention period, and the provider transcripts only those jobs used. It
// follows no links and blocks, so callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "util/json.hpp"

namespace tarv {

// lstat of path: true for a real directory, false when nothing is there;
// throws "Retention skipped non-directory or linked path: {}" for anything
// else, or the operating system's error when the look fails.
bool check_retention_dir(const std::filesystem::path& path);

// Deletes, at any depth below directory, the transcripts
// "rollout-…<session id>.jsonl" of the given ids; links are passed over.
// Throws on the first failure.
void sweep_session_transcripts(const std::filesystem::path& directory, const std::set<std::string>& ids);

// The report {removed, warnings} for jobs (the service's job records) at the
// given time (milliseconds since the epoch). Throws when days or now is not a
// finite non-negative number, or when the home directory is a link, not a
// directory or cannot be examined; everything else is a warning.
Json prune_expired_state(const std::filesystem::path& home, const Json& jobs, double days, double now);

// Entries for the jobs whose local files (sources, review directory, report
// or log) the list does not name: the service names every job of the worker
// that is not final, so one it no longer lists finished long ago or is unknown
// to it. Each is taken as finished when its newest file was last written, so
// files still being written are never its, and carries the session its review
// directory saved. Names that are not job ids, links and unreadable folders
// are passed over.
Json unlisted_local_jobs(const std::filesystem::path& home, const Json& jobs);

// What becomes of the local jobs the service's list does not name.
enum class UnlistedJobs {
  kSweptByAge,  // taken as finished when their files were last written
  kKept,        // the list was cut short and may leave out one not expired
};

// kKept when the service's maintenance answer says it was cut short (an
// answer without the word, as an older service gives it, was not).
UnlistedJobs unlisted_jobs_of(const Json& maintenance_answer);

// Takes the period from settings' `retentionDays` (7 days without it) and the
// current time, then prunes the listed jobs and, when jobs is a list and
// unlisted ones are swept, the local ones it does not name
// (unlisted_local_jobs).
Json run_retention(const std::filesystem::path& home, const Json& settings, const Json& jobs,
                   UnlistedJobs unlisted = UnlistedJobs::kSweptByAge);

}  // namespace tarv
