// Drain and undrain of the local worker on SIGUSR1 and SIGUSR2, acknowledged
// through drained.json and undrained.json ({pid, at}) in the home directory
// for the update and setup procedures that sent the signal.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "worker/worker_context.hpp"

namespace tarv {

// One drain in progress: the worker takes no new job, and once it is idle
// drained.json is written. advance() may be cancelled at any await and called
// again: each step that has taken effect is not repeated, so a cancelled
// advance() leaves the drain where it was, and dropping the object drops the
// drain (the draining flag stays as it is).
class WorkerDrain {
 public:
  // worker: null for a runtime without a worker (drained at once).
  WorkerDrain(std::shared_ptr<WorkerContext> worker, std::filesystem::path home)
      : worker_(std::move(worker)), home_(std::move(home)) {}

  // Returns once drained.json is written; throws when writing it fails. Once
  // written, it returns at once.
  boost::asio::awaitable<void> advance();

  // Whether drained.json has been written, and the failure of writing it.
  bool finished() const { return finished_; }
  std::exception_ptr failure() const { return failure_; }

 private:
  std::shared_ptr<WorkerContext> worker_;
  std::filesystem::path home_;
  bool flag_set_ = false;
  bool status_written_ = false;
  bool finished_ = false;
  std::exception_ptr failure_;
};

// A whole drain, run to its end.
boost::asio::awaitable<void> apply_worker_drain(std::shared_ptr<WorkerContext> worker, std::filesystem::path home);

// Clears the draining flag (refused with "Worker stopped" once the worker
// stops), rewrites the status, wakes the lease loop, removes drained.json and
// writes undrained.json. File failures throw.
boost::asio::awaitable<void> apply_worker_undrain(std::shared_ptr<WorkerContext> worker, std::filesystem::path home);

}  // namespace tarv
