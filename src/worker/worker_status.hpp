// worker-status.json: the snapshot of a running worker that other processes
// (status, the drain checks, updates) read, and the waits built on the same
// state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"
#include "worker/worker_context.hpp"

namespace tarv {

// The document: version, pid, updatedAt, state, connection, active (by job
// id, each {id, repo, number, state}). Call with the state's mutex held.
Json worker_status_document(const WorkerState& state, std::int64_t pid, std::int64_t updated_at);

// Takes the state's mutex and writes the document atomically. Never fails: a
// failed write prints "Worker status could not be saved; inspect local file
// permissions." on standard error.
boost::asio::awaitable<void> write_worker_status(std::shared_ptr<WorkerContext> context);

// Rewrites the status every statusRefreshInterval until the shutdown token is
// cancelled. Starts with a wait: the run command writes the first status.
boost::asio::awaitable<void> run_status_refresh(std::shared_ptr<WorkerContext> context);

// Returns once no `next` request is in flight and no review is active.
boost::asio::awaitable<void> wait_until_worker_idle(std::shared_ptr<WorkerContext> context);

// True when worker-status.json names the live process that holds
// runtime.lock now. Reading either file may fail.
bool read_worker_status(const std::filesystem::path& home);

}  // namespace tarv
