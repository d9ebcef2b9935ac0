// The processes of the running reviews, recorded in the worker's home
// (review-processes.json) while they run: Codex children die with the worker,
// but what they started lives in process groups of its own and may have been
// reparented, so a worker that ended without stopping its reviews (kill -9, a
// crash) leaves them to the next run, which stops them before it leases. The
// record lags the tree; the next run also finds the Codex processes it missed
// by the review directory they work in and the HOME they were given.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "process/process_tree.hpp"

namespace tarv {

struct WorkerContext;

inline constexpr const char* kReviewProcessesFile = "review-processes.json";

// What the record names, read on the blocking pool; empty without a record.
// Throws for a record that cannot be read or is not one.
std::vector<ProcessTree::Identity> read_review_process_record(const std::filesystem::path& home);

// Stops what an earlier run recorded and still runs, and the Codex processes
// of earlier reviews the record missed, with their descendants:
// SIGINT, as a stopped review's Codex gets, then SIGKILL to what is left
// after `grace` (at once when `cancel` is cancelled); then removes the record.
// Returns how many recorded processes still ran.
boost::asio::awaitable<std::size_t> stop_recorded_review_processes(std::filesystem::path home,
                                                                   std::chrono::milliseconds grace,
                                                                   CancellationToken cancel);

// What the start-up stop knows of a process it may take for an earlier
// run's Codex.
struct ProcessFacts {
  uid_t real_uid = 0;
  // As the kernel names it: a real path.
  std::filesystem::path cwd;
  // The process's HOME; none when it has none or it cannot be read.
  std::optional<std::string> home_variable;
};

// What every Codex of a home's reviews has: this user's, working within the
// home's "reviews", with the provider home as HOME. The paths are as real as
// what exists of them allows: the part that exists resolved, the rest as
// spelled, so that a review directory or provider home removed since still
// compares equal to what a process was given (see comparable_path).
struct ReviewCodexMarks {
  uid_t uid = 0;
  std::filesystem::path reviews;
  std::filesystem::path provider_home;
};

// The marks of `home`'s reviews' Codex, run by `uid`. Blocks (real paths).
ReviewCodexMarks review_codex_marks(const std::filesystem::path& home, uid_t uid);

// Whether a process with these facts is a Codex of the marked reviews (before
// the first lease, an earlier run's). Blocks: its HOME is compared as a real
// path, so that a home spelled otherwise (through a link, with "//") still
// matches.
bool is_review_codex(const ProcessFacts& facts, const ReviewCodexMarks& marks);

// This program's descendants, written to the record whenever they changed
// (the record removed when none runs). Not thread-safe: one user at a time.
class ReviewProcessRecord {
 public:
  explicit ReviewProcessRecord(std::filesystem::path home) : file_(home / kReviewProcessesFile) {}
  // Blocks (/proc, an atomic write): run it on the blocking pool.
  void update();
  bool empty() const { return written_.empty(); }

 private:
  std::filesystem::path file_;
  std::optional<ProcessTree> tree_;
  std::vector<ProcessTree::Identity> written_;
};

// The worker's task: stops what an earlier run left, then lets the lease
// loop start, then keeps the record while reviews run, until the worker
// stops.
boost::asio::awaitable<void> watch_review_processes(std::shared_ptr<WorkerContext> context);

// The last update, once every review has ended.
boost::asio::awaitable<void> finish_review_process_record(std::shared_ptr<WorkerContext> context);

}  // namespace tarv
