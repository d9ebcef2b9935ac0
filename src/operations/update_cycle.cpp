/*
 * Runs the stop, switch and start of the background runtime as one sequence that either completes
 * or is undone. cycle_runtime_for_update races the forward steps against an interrupt, then reads
 * the flags those steps left behind to choose the revert steps. Both directions go through
 * run_update_step, which hands results from step to step in the shared UpdateCycleContext: the
 * drain owner found first is what the resume needs, and the link change made by the activation is
 * what the rollback uses up. The waits poll files or the administrative API up to a limit and
 * throw once it is passed.
 */
#include "operations/update_cycle.hpp"

#include <signal.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/sleep.hpp"
#include "operations/admin_client.hpp"
#include "operations/tool_command.hpp"
#include "operations/update_drain.hpp"
#include "store/store_file.hpp"
#include "util/error.hpp"
#include "util/job_states.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_files.hpp"
#include "util/time.hpp"

namespace tarv {

namespace {

namespace fs = std::filesystem;
using CycleClock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

// An old acknowledgement must never answer a new signal.
void remove_acknowledgement(const fs::path& path) {
  // A file that is already missing leaves ec clear, so only a real failure to delete throws.
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw OsError(ec.value(), fmt::format(" at path {}", path.string()));
}

// A process that no longer exists counts as a failure here. resume_worker calls kill itself,
// because there a vanished runtime is an acceptable end.
void send_signal(std::int32_t pid, int signal) {
  if (::kill(pid, signal) != 0) throw OsError(errno);
}

// What the forward steps took on, for the revert to undo.
struct CycleFlags {
  // Both owns flags stay false for a drain that was already on, and such a drain is left on at the
  // end.
  bool owns_service_drain = false;
  bool owns_worker_drain = false;
  bool stop_requested = false;
  bool activated = false;
};

// The forward steps; the first failure is returned, never thrown, so that the
// race against the interrupt ends with it.
boost::asio::awaitable<std::exception_ptr> run_forward_steps(UpdateCycleContext* context, CycleFlags* flags) {
  try {
    if (json_str_field(context->config, "role") == "worker") {
      const Json found = co_await run_update_step(*context, UpdateStep::kFindDrainOwner);
      // An answer of running true and draining true records nothing and sets no flag, so a drain
      // asked for earlier by someone else outlives this cycle.
      if (found["running"] == Json(true) && found["draining"] != Json(true)) {
        // Should this write throw, the flag is still false and the runtime has not been signalled,
        // so there is no drain to undo.
        record_update_drain(context->home, context->drain_owner);
        flags->owns_worker_drain = true;
      }
      // Waited for even when the drain was already on, since a drain that has begun need not have
      // finished.
      co_await run_update_step(*context, UpdateStep::kWaitWorkerDrain);
    } else {
      const Json status = co_await run_update_step(*context, UpdateStep::kAdminStatus);
      if (json_member(status, "draining") != Json(true)) {
        record_update_drain(context->home, std::nullopt);
        // Set before the request goes out: a drain call that fails may still have reached the
        // service, and the revert then clears the switch anyway.
        flags->owns_service_drain = true;
        co_await run_update_step(*context, UpdateStep::kAdminDrain);
      }
      co_await run_update_step(*context, UpdateStep::kWaitActiveReviews);
    }
    // Set before the stop is awaited, because a stop that fails or is cut short may still have
    // taken the unit down; the revert then starts it again.
    flags->stop_requested = true;
    co_await run_update_step(*context, UpdateStep::kStopUnit);
    co_await run_update_step(*context, UpdateStep::kActivate);
    // Set only after the switch has succeeded. When kActivate throws, the revert skips the
    // rollback and just starts the release still selected.
    flags->activated = true;
    co_await run_update_step(*context, UpdateStep::kStartUnit);
    co_await run_update_step(*context, UpdateStep::kWaitReady);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Turns the interrupt into an ordinary result, so that it ends the race by returning, as a failed
// forward step does. A watch made here lives in this coroutine's frame and stops listening with
// it.
boost::asio::awaitable<std::exception_ptr> interrupt_as_failure(InterruptWatch* watch) {
  try {
    std::unique_ptr<InterruptWatch> own;
    if (watch == nullptr) {
      own = std::make_unique<InterruptWatch>(co_await boost::asio::this_coro::executor, "Update interrupted");
      watch = own.get();
    }
    co_await watch->signalled();
  } catch (...) {
    // Failing to listen ends the race too, so the cycle reverts instead of running on with no way
    // to interrupt it.
    co_return std::make_exception_ptr(
        Error("Cannot listen for update interruption", std::current_exception()));
  }
  co_return std::make_exception_ptr(Error("Update interrupted"));
}

// Runs one revert step; its failure is added to the list with its prefix.
// True when it succeeded.
boost::asio::awaitable<bool> revert_step(UpdateCycleContext& context, UpdateStep step, std::string_view prefix,
                                         std::vector<std::string>& failures, std::string_view suffix = "") {
  // Catching here lets the later revert steps run after an earlier one has failed.
  try {
    co_await run_update_step(context, step);
  } catch (...) {
    const std::string text = error_with_causes(std::current_exception());
    // Avoids a doubled full stop: "timed out." with the suffix ". Run tarv start" becomes "timed
    // out. Run tarv start".
    if (text.ends_with('.') && suffix.starts_with('.')) suffix.remove_prefix(1);
    failures.push_back(fmt::format("{}{}{}", prefix, text, suffix));
    co_return false;
  }
  co_return true;
}

}  // namespace

// Taking the parameters by value keeps them in the coroutine frame across each suspension, where a
// reference to a caller's temporary could dangle.
boost::asio::awaitable<void> wait_for_worker_drain(fs::path home, UpdateCycleTiming timing) {
  const std::optional<std::uint32_t> holder = check_process_identity(home / "runtime.lock");
  if (!holder || !pid_alive(static_cast<std::int32_t>(*holder))) co_return;
  const auto pid = static_cast<std::int32_t>(*holder);
  // Removed before the signal is sent; the other order could delete the fresh answer and leave the
  // loop waiting for its deadline.
  remove_acknowledgement(home / kDrainedFile);
  send_signal(pid, SIGUSR1);
  const auto deadline = CycleClock::now() + timing.worker_drain_limit;
  while (true) {
    // The acknowledgement counts only when it names the pid signalled above. It is read before the
    // deadline is tested, so an answer that arrives during the last pause is still accepted.
    const std::optional<std::uint32_t> drained = check_process_identity(home / kDrainedFile);
    if (drained && *drained == *holder) co_return;
    if (!pid_alive(pid)) throw Error("Worker exited while draining");
    // The default limit of 86,400,000 ms is 24 hours, polled once a second. In the forward steps
    // the stop comes after this wait, so the runtime is still up when it fails.
    if (CycleClock::now() >= deadline) throw Error("Timed out waiting for worker drain; Tarv has not been stopped");
    co_await sleep_for(timing.worker_drain_interval);
  }
}

boost::asio::awaitable<void> resume_worker(fs::path home, std::optional<DrainOwner> owner, UpdateCycleTiming timing) {
  if (!owner || owner->draining) co_return;  // a drain that was on before is not ours to end
  if (!runtime_lock_started(home, *owner)) co_return;
  // SIGUSR2 ends a process that has no handler for it, so it is sent only after a ready file has
  // been read for this pid.
  if (!read_ready_file(home, owner->pid)) {
    throw Error("Refusing to signal resume to a runtime without native drain control");
  }
  remove_acknowledgement(home / kUndrainedFile);
  if (::kill(owner->pid, SIGUSR2) != 0) {
    // A runtime that exited just before the signal has taken its drain with it.
    if (errno == ESRCH) co_return;
    throw OsError(errno);
  }
  const auto deadline = CycleClock::now() + timing.resume_limit;
  while (true) {
    // Checked on each poll, so a runtime that stops or is replaced during the wait ends it without
    // an error.
    if (!runtime_lock_started(home, *owner)) co_return;
    const std::optional<Json> status = read_json_file(home / "worker-status.json");
    const std::optional<std::uint32_t> undrained = check_process_identity(home / kUndrainedFile);
    // worker-status.json was not removed beforehand and could predate the signal, so it counts
    // only together with a new undrained.json from the same pid.
    if (undrained && *undrained == static_cast<std::uint32_t>(owner->pid) && status &&
        pid_field_equals(*status, owner->pid) && json_member(*status, "state") == Json("running")) {
      co_return;
    }
    if (CycleClock::now() >= deadline) throw Error("Worker did not acknowledge resume after interrupted update");
    co_await sleep_for(timing.resume_interval);
  }
}

boost::asio::awaitable<void> wait_for_active_reviews(Json config, UpdateCycleTiming timing) {
  const auto deadline = CycleClock::now() + timing.active_reviews_limit;
  while (true) {
    const Json status = co_await call_admin_api(config, "status", Json());
    const Json& jobs = json_member(status, "jobs");
    // A status without a jobs array must not pass for "no reviews", or the stop would go ahead
    // over a running one. An empty array does pass.
    if (!jobs.is_array()) throw Error("Invalid jobs");
    bool reviewing = false;
    for (const Json& job : jobs) {
      reviewing = reviewing || (job.is_object() && json_member(job, "state") == Json(job_state::kReviewing));
    }
    if (!reviewing) co_return;
    if (CycleClock::now() >= deadline) throw Error("Timed out waiting for active reviews; Tarv has not been stopped");
    co_await sleep_for(timing.active_reviews_interval);
  }
}

boost::asio::awaitable<void> wait_for_service_answer(Json config, UpdateCycleTiming timing) {
  for (int attempt = 1;; ++attempt) {
    try {
      co_await call_admin_api(config, "status", Json());
      co_return;
    } catch (...) {
      // The last attempt rethrows its own error. With the defaults of 30 attempts and 1,000 ms
      // there are 29 pauses, so about 29 seconds besides the requests. The pause stands after the
      // handler because C++ allows no co_await inside a catch block.
      if (attempt >= timing.answer_attempts) throw;
    }
    co_await sleep_for(timing.answer_interval);
  }
}

boost::asio::awaitable<void> clear_drain_switch(fs::path home, Json config) {
  try {
    co_await call_admin_api(config, "undrain", Json::object());
    co_return;
  } catch (...) {
    // The service does not answer: the switch is a record in its store.
  }
  delete_drain_switch_record(home);
}

void delete_drain_switch_record(const fs::path& home) {
  delete_drain_switch(home / "service.sqlite");
}

boost::asio::awaitable<Json> run_update_step(UpdateCycleContext& context, UpdateStep step) {
  switch (step) {
    case UpdateStep::kFindDrainOwner: {
      // Kept as it was before this update drained anything. Looked up again later, the owner would
      // show as draining, and resume_worker would leave that drain alone.
      context.drain_owner = check_drain_ownership(context.home);
      co_return Json{{"running", context.drain_owner.has_value()},
                     {"draining", context.drain_owner && context.drain_owner->draining}};
    }
    case UpdateStep::kWaitWorkerDrain:
      co_await wait_for_worker_drain(context.home, context.timing);
      break;
    case UpdateStep::kResumeWorker:
      co_await resume_worker(context.home, context.drain_owner, context.timing);
      break;
    case UpdateStep::kAdminStatus:
      co_return co_await call_admin_api(context.config, "status", Json());
    case UpdateStep::kAdminDrain:
      co_await call_admin_api(context.config, "drain", Json::object());
      break;
    case UpdateStep::kWaitActiveReviews:
      co_await wait_for_active_reviews(context.config, context.timing);
      break;
    case UpdateStep::kStopUnit:
      co_await systemctl_user_action(context.home, "stop");
      break;
    case UpdateStep::kActivate:
      // The stopped runtime's ready.json goes first, so that a leftover file cannot pass for the
      // new process in kWaitReady. If it cannot be removed, the step throws with the links
      // untouched.
      remove_acknowledgement(context.home / kReadyFile);
      context.activation = activate_release(context.home, context.staged_executable);
      break;
    case UpdateStep::kStartUnit:
      co_await systemctl_user_action(context.home, "start");
      break;
    case UpdateStep::kWaitReady:
    case UpdateStep::kWaitRestored: {
      const std::string& version = step == UpdateStep::kWaitReady ? context.version : context.previous_version;
      co_await wait_for_service_ready(context.home, version, context.timing.readiness);
      // For a worker the ready file is the whole test; other roles must also answer a status
      // request.
      if (json_str_field(context.config, "role") != "worker") {
        co_await wait_for_service_answer(context.config, context.timing);
      }
      break;
    }
    case UpdateStep::kRollback: {
      if (!context.activation) throw Error("No activated release to restore");
      const LinkChange change = std::move(*context.activation);
      // Moving the value out leaves the optional engaged, so it is reset by hand. Doing so before
      // the rollback means a second kRollback is refused even when the first one threw.
      context.activation.reset();
      rollback_activation(change);
      break;
    }
    case UpdateStep::kClearDrain:
      co_await clear_drain_switch(context.home, context.config);
      break;
  }
  co_return Json();
}

boost::asio::awaitable<void> cycle_runtime_for_update(UpdateCycleContext& context) {
  CycleFlags flags;
  // The side that returns first decides; the other is cancelled and has ended before execution
  // goes on, so the flags no longer change. Index 0 holds the forward result, null on success, and
  // index 1 holds a failure.
  std::variant<std::exception_ptr, std::exception_ptr> raced =
      co_await (run_forward_steps(&context, &flags) || interrupt_as_failure(context.interrupt));
  const std::exception_ptr primary = raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced);

  std::vector<std::string> failures;
  bool rolled_back = false;
  bool restored = false;
  if (primary) {
    // The cause goes in first, so the final message opens with it and the revert's own failures
    // follow.
    failures.push_back(error_with_causes(primary));
    if (flags.activated) {
      // The result is not looked at: the rollback is tried even when this stop fails.
      co_await revert_step(context, UpdateStep::kStopUnit, "Could not stop failed release: ", failures);
      rolled_back =
          co_await revert_step(context, UpdateStep::kRollback, "Could not restore previous executable: ", failures);
    }
    // A failure before the stop, such as a drain that timed out, leaves this false; the runtime is
    // still up and only the drain is undone.
    if (flags.stop_requested) {
      // Started is not running: the restored runtime is waited for as the
      // new one was, and one that does not come back is named.
      constexpr std::string_view kNextStep = ". Run tarv start";
      // Also runs after a failed rollback, starting whichever release the links then select.
      const bool started = co_await revert_step(context, UpdateStep::kStartUnit,
                                                "Could not restart selected runtime: ", failures, kNextStep);
      if (started) {
        restored = co_await revert_step(context, UpdateStep::kWaitRestored, "Restored runtime did not answer: ",
                                        failures, kNextStep);
      }
    }
    if (flags.owns_worker_drain) {
      const bool resumed =
          co_await revert_step(context, UpdateStep::kResumeWorker, "Could not resume worker: ", failures);
      // If the cycle had stopped the drained runtime, the resume finds the lock in other hands and
      // counts as done. A failed resume keeps the record, so a later command can try again.
      if (resumed) forget_update_drain(context.home);
    }
  } else if (flags.owns_worker_drain) {
    forget_update_drain(context.home);  // the drained runtime was stopped; the new one runs undrained
  }
  // Comes after the start, when the service can answer again. A failure here makes the cycle throw
  // even if the update itself went through, with the new release left active.
  if (flags.owns_service_drain) {
    const bool cleared = co_await revert_step(context, UpdateStep::kClearDrain, "Could not clear update drain: ",
                                              failures, ". Run tarv undrain after restoring the service");
    if (cleared) forget_update_drain(context.home);
  }
  if (!failures.empty()) {
    std::string message;
    for (const std::string& failure : failures) message += (message.empty() ? "" : "; ") + failure;
    if (rolled_back) {
      message += restored ? "\nThe previous release is active again and answered."
                          : "\nThe previous release is active again but did not answer.";
    }
    throw Error(message);
  }
}

}  // namespace tarv
