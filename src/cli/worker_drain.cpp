/*
 * Stops and resumes a worker's taking of jobs and acknowledges each with a file. A drain sets the
 * shared flag, writes the status, waits for idleness and then writes drained.json; an undrain
 * takes the flag back and replaces that file with undrained.json. The flag changes under
 * state_mutex, whose guard is gone before the status is written.
 */
#include "cli/worker_drain.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/runtime_files.hpp"
#include "util/time.hpp"
#include "worker/worker_status.hpp"

namespace asio = boost::asio;

namespace tarv {

namespace {

void write_acknowledgement(const std::filesystem::path& file) {
  write_json_file(file, acknowledgement_document({::getpid(), now_ms()}));
}

}  // namespace

asio::awaitable<void> WorkerDrain::advance() {
  if (finished_) co_return;
  if (worker_) {
    if (!flag_set_) {
      auto guard = co_await worker_->state_mutex.lock();
      worker_->state.draining = true;
      flag_set_ = true;
    }
    // Marked only after the write returns, so a write cut short by cancellation is done again by
    // the next advance().
    if (!status_written_) {
      co_await write_worker_status(worker_);
      status_written_ = true;
    }
    // Running reviews go on to their end; nothing is cancelled.
    co_await wait_until_worker_idle(worker_);
    // The idle wait may have finished just before the drain was cancelled;
    // a cancelled drain writes nothing.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  try {
    write_acknowledgement(home_ / kDrainedFile);
  } catch (...) {
    // Kept for failure() as well as thrown; finished_ stays false, so a later advance() tries the
    // write again.
    failure_ = std::current_exception();
    throw;
  }
  finished_ = true;
}

asio::awaitable<void> apply_worker_drain(std::shared_ptr<WorkerContext> worker, std::filesystem::path home) {
  WorkerDrain drain(std::move(worker), std::move(home));
  co_await drain.advance();
}

asio::awaitable<void> apply_worker_undrain(std::shared_ptr<WorkerContext> worker, std::filesystem::path home) {
  if (worker) {
    {
      auto guard = co_await worker->state_mutex.lock();
      // Thrown before the flag or either file is touched.
      if (worker->state.stopping) throw Error("Worker stopped");
      worker->state.draining = false;
    }
    co_await write_worker_status(worker);
    worker->lease_wake.notify_one();
  }
  const std::filesystem::path drained = home / kDrainedFile;
  // ENOENT only means that no drained.json was there to remove.
  if (::unlink(system_path(drained)) != 0 && errno != ENOENT) throw OsError(errno, " at path " + drained.native());
  write_acknowledgement(home / kUndrainedFile);
}

}  // namespace tarv
