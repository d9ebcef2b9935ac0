// The delegation state of one inspection server: the review's delegation
// context, the task records of its run directory, the runs in progress and
// the three locks, always taken in this order: `tool_lock` (a whole start,
// status, resume or restart call, and the shutdown), `save_lock` (every
// read-change-save of a record), `lock` (short sections over the maps and the
// stopping flag, never held across a wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/cancellation_token.hpp"
#include "async/completion_signal.hpp"
#include "async/semaphore.hpp"
#include "util/json.hpp"

namespace tarv {

// Receives a delegated turn's session id or progress events; an error ends the turn.
using DelegatedRecordSink = std::function<boost::asio::awaitable<void>(Json)>;

// Runs one delegated review turn: (child job, comparison, guidance, home,
// token, session sink, progress sink) → the report.
using DelegatedTurnRunner = std::function<boost::asio::awaitable<Json>(
    Json job, Json comparison, Json guidance, std::filesystem::path root, CancellationToken cancel,
    DelegatedRecordSink session_sink, DelegatedRecordSink progress_sink)>;

struct DelegatedRunHandle {
  CancellationToken cancel;
  CompletionReceiver done;
};

struct DelegationState {
  DelegationState(Json context, std::filesystem::path tasks_dir, std::uint64_t resume_epoch, std::uint64_t max,
                  DelegatedTurnRunner runner)
      : context(std::move(context)),
        tasks_dir(std::move(tasks_dir)),
        resume_epoch(resume_epoch),
        slots(max),
        runner(std::move(runner)) {}

  const Json context;
  const std::filesystem::path tasks_dir;
  const std::uint64_t resume_epoch;
  Semaphore slots;
  const DelegatedTurnRunner runner;

  std::mutex lock;
  std::map<std::string, Json> tasks;                     // under `lock`
  std::map<std::string, DelegatedRunHandle> active_runs;  // under `lock`
  bool stopping = false;                                  // under `lock`

  AsyncMutex tool_lock;
  AsyncMutex save_lock;

  std::filesystem::path task_path(const std::string& id) const { return tasks_dir / (id + ".json"); }
};

using DelegationStatePtr = std::shared_ptr<DelegationState>;

// Checks the context, makes the tasks directory (0700), loads every task file
// and brings it up to date with the job (an interrupted run, an operator
// resume). The first failure ends it.
boost::asio::awaitable<DelegationStatePtr> load_delegation_state(Json context, DelegatedTurnRunner runner);

// Refuses further launches, cancels every run and waits until each has
// recorded its outcome or `deadline` passes; true when all had. May be called
// again to wait longer. Never fails.
boost::asio::awaitable<bool> shutdown_delegation_state(
    DelegationStatePtr state,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// The end of an inspection server with delegation (which is a child
// subreaper): the runs get `grace` to stop, and every process the server
// started (a delegated Codex, the tool server and commands it left behind)
// the rest of it to end; then each one left gets SIGKILL, and the runs a
// moment to record that.
boost::asio::awaitable<void> stop_delegated_reviews(DelegationStatePtr state, std::chrono::milliseconds grace);

// A copy of the record; "Unknown delegated task ID" when there is none.
Json find_delegated_task(DelegationState& state, const std::string& id);

// {model, effort} of the review's settings, or of settings.subagents when its
// mode is "configured"; null for what is missing.
Json resolve_subagent_model(const Json& settings);

// Under `save_lock`: reads the record anew, applies `change`, stamps
// updatedAt, saves it and only then stores it. Returns the saved record.
boost::asio::awaitable<Json> change_and_save_task(DelegationState& state, const std::string& id,
                                                  std::function<void(Json&)> change);

}  // namespace tarv
