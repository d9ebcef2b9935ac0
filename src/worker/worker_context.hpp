// The one object that every task of a running worker shares: its settings,
// its mutable state behind one asynchronous mutex, and the notifications and
// token that tie the tasks together. All of it lives on the main runtime's
// thread; the mutex orders the tasks across their waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/cancellation_token.hpp"
#include "async/completion_signal.hpp"
#include "async/notify.hpp"
#include "async/task.hpp"
#include "util/json.hpp"
#include "worker/review_processes.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_runtime.hpp"

namespace tarv {

struct WorkerTiming {
  std::chrono::milliseconds heartbeat_interval{10'000};
  std::chrono::milliseconds lease_poll_interval{1'000};
  std::chrono::milliseconds lease_retry_delay{5'000};
  std::chrono::milliseconds maintenance_interval{3'600'000};
  std::chrono::milliseconds status_refresh_interval{30'000};
  // How often the processes of running reviews are looked at and recorded.
  std::chrono::milliseconds review_process_interval{2'000};
  // From SIGINT to SIGKILL for what an earlier run's reviews left running.
  std::chrono::milliseconds earlier_review_stop_grace{5'000};
};

// One running review: where it comes from (copied from the leased job, for
// the status file) and its job token, cancelled to stop it.
struct ActiveReview {
  Json repo;
  Json number;
  CancellationToken job_token;
};

struct WorkerState {
  std::string connection = "connecting";  // "connecting", "connected", "unavailable"
  std::map<std::string, ActiveReview> active;  // by job id
  SessionIndex sessions;                       // job id to provider session id
  bool leasing = false;   // a `next` request is in flight
  bool draining = false;  // ask the service for no new job
  bool stopping = false;  // the worker is shutting down; never cleared
};

struct WorkerContext {
  WorkerContext(std::filesystem::path home_dir, Json config_copy, SessionIndex saved_sessions)
      : home(std::move(home_dir)),
        config(std::move(config_copy)),
        process_record(std::make_shared<ReviewProcessRecord>(home)) {
    state.sessions = std::move(saved_sessions);
  }
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  const std::filesystem::path home;
  const Json config;  // as loaded at start, numbers normalised
  std::shared_ptr<WorkerRuntime> runtime;  // set once before the tasks start
  WorkerTiming timing;  // fixed once the tasks start
  const CancellationToken shutdown;

  AsyncMutex state_mutex;
  WorkerState state;  // read and changed only while state_mutex is held

  // Given after each `next` exchange and after a review left `active`;
  // wakes every waiter.
  Notify state_changed;
  // Wakes the lease loop early (keeps a permit when it is not waiting).
  Notify lease_wake;

  // The supervisors of started reviews, joined when the worker stops; only
  // touched on the runtime's thread.
  std::vector<Task> review_tasks;

  // The record of the reviews' processes and its task; the lease loop waits
  // until what an earlier run left has been stopped.
  const std::shared_ptr<ReviewProcessRecord> process_record;
  std::optional<Task> process_watch;
  CompletionSender earlier_reviews_stopped;
};

}  // namespace tarv
