// Bringing the background runtime to a quiet point, stopping it, switching the
// installation, starting it again and confirming that the new process
// answers; for an update, undoing every step taken, in reverse, when one
// fails or the operator interrupts. The building blocks are shared with setup.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/interrupt_watch.hpp"
#include "install/release_links.hpp"
#include "operations/service_readiness.hpp"
#include "util/json.hpp"
#include "util/version.hpp"
#include "worker/drain_ownership.hpp"

namespace tarv {

// The waits' limits and poll intervals; tests shorten them.
struct UpdateCycleTiming {
  std::chrono::milliseconds worker_drain_limit{86'400'000};
  std::chrono::milliseconds worker_drain_interval{1'000};
  std::chrono::milliseconds active_reviews_limit{86'400'000};
  std::chrono::milliseconds active_reviews_interval{1'000};
  std::chrono::milliseconds resume_limit{10'000};
  std::chrono::milliseconds resume_interval{50};
  ReadinessTiming readiness;
  int answer_attempts = 30;
  std::chrono::milliseconds answer_interval{1'000};
};

struct UpdateCycleContext {
  std::filesystem::path home;
  Json config;
  std::string version;                     // what ready.json must show after the start
  std::filesystem::path staged_executable;  // what activate_release switches to
  std::optional<LinkChange> activation;    // the switch made, until it is undone
  std::optional<DrainOwner> drain_owner;
  UpdateCycleTiming timing;
  InterruptWatch* interrupt = nullptr;  // the command's, listening since its start; else one of the cycle's own
  std::string previous_version{kVersion};  // what ready.json shows once a revert has restarted the previous release
};

enum class UpdateStep {
  kFindDrainOwner = 0,
  kWaitWorkerDrain = 1,
  kResumeWorker = 2,
  kAdminStatus = 3,
  kAdminDrain = 4,
  kWaitActiveReviews = 5,
  kStopUnit = 6,
  kActivate = 7,
  kStartUnit = 8,
  kWaitReady = 9,
  kRollback = 10,
  kClearDrain = 11,
  kWaitRestored = 12,
};

// One step; null unless the step answers something ({"running", "draining"}
// for kFindDrainOwner, the status document for kAdminStatus).
boost::asio::awaitable<Json> run_update_step(UpdateCycleContext& context, UpdateStep step);

// Drain (the worker by signal on a worker host, the service's drain switch
// otherwise), stop, switch, start, wait until ready; on a failure or an
// interrupt (SIGINT, SIGTERM, SIGHUP) the steps taken are undone, a stopped
// runtime is started again and waited for as the forward start is, and the
// error's message lists every failure, joined by "; ". A runtime that does not
// come back is named there with the next step (tarv start). A service drain switch turned
// on here is turned off again after success too. A drain is recorded as the
// cycle's own (update_drain) before it is asked for, and forgotten once off.
boost::asio::awaitable<void> cycle_runtime_for_update(UpdateCycleContext& context);

// SIGUSR1 to the runtime holding runtime.lock, then waits for its drained.json;
// returns at once when no runtime runs.
boost::asio::awaitable<void> wait_for_worker_drain(std::filesystem::path home, UpdateCycleTiming timing = {});

// SIGUSR2 to the drained runtime, then waits for undrained.json and a running
// worker status. Nothing happens without an owner, for a drain that was on
// before, or once another runtime holds runtime.lock.
boost::asio::awaitable<void> resume_worker(std::filesystem::path home, std::optional<DrainOwner> owner,
                                           UpdateCycleTiming timing = {});

// Polls the administrative status until no job is "reviewing".
boost::asio::awaitable<void> wait_for_active_reviews(Json config, UpdateCycleTiming timing = {});

// Up to answer_attempts administrative status requests; the last error when
// none succeeds.
boost::asio::awaitable<void> wait_for_service_answer(Json config, UpdateCycleTiming timing = {});

// `undrain` through the administrative API, else the drain record deleted in
// service.sqlite directly (never created when missing).
boost::asio::awaitable<void> clear_drain_switch(std::filesystem::path home, Json config);

// The drain record deleted in service.sqlite, which nobody else has open.
void delete_drain_switch_record(const std::filesystem::path& home);

}  // namespace tarv
