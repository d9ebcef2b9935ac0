/*
 * Takes the background runtime through a restart in two stages: a forward sequence raced against
 * the operator's interrupt, then a cleanup that runs after either outcome. The stages share one
 * SetupCycleFlags value, which tells the cleanup how far the sequence came even when it was
 * cancelled half way. Failures travel as exception pointers until the last line throws a single
 * error, made of the first failure and whatever the cleanup added to it.
 */
#include "setup/setup_service_control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "operations/admin_client.hpp"
#include "operations/service_readiness.hpp"
#include "operations/tool_command.hpp"
#include "operations/update_cycle.hpp"
#include "util/error.hpp"
#include "util/job_states.hpp"
#include "util/json.hpp"
#include "util/version.hpp"

namespace tarv {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using namespace asio::experimental::awaitable_operators;

// With kNone the sequence goes straight to the install. With kDraining it waits on a drain that
// was already on and leaves it on. With kRunning setup owns the drain and has to release it.
enum class SetupDrainState { kNone, kDraining, kRunning };

// Lives in the caller's frame, so it outlasts a cancelled sequence. Each flag is set before the
// action it covers.
struct SetupCycleFlags {
  bool owns_drain = false;
  bool stop_requested = false;
};

// "first. second", without a second full stop where the first ends a sentence
// (or a line) already.
std::string joined_sentences(std::string first, const std::string& second) {
  while (!first.empty() && (first.back() == '\n' || first.back() == ' ')) first.pop_back();
  // "Disk full \n" and "Try again." give "Disk full. Try again."
  if (!first.empty() && first.back() != '.') first += '.';
  return first + " " + second;
}

asio::awaitable<SetupDrainState> read_service_drain_state(const Json& config) {
  Json status;
  try {
    status = co_await call_admin_api(config, "status", nullptr);
  } catch (const std::exception&) {
    co_return SetupDrainState::kNone;  // a service that does not answer has nothing to quiet
  }
  const Json& draining = json_member(status, "draining");
  // A missing or non-boolean `draining` counts as running, so setup then turns on a drain of its
  // own.
  co_return draining.is_boolean() && draining.get<bool>() ? SetupDrainState::kDraining : SetupDrainState::kRunning;
}

asio::awaitable<void> start_setup_drain(const Json& config, const PromptStreams& streams) {
  print_to_terminal(streams, "Waiting for active reviews before applying setup changes.\n");
  co_await call_admin_api(config, "drain", Json::object());
}

// A status without a `jobs` array counts as idle, which ends the wait.
bool any_job_reviewing(const Json& status) {
  const Json& jobs = json_member(status, "jobs");
  if (!jobs.is_array()) return false;
  for (const Json& job : jobs) {
    if (json_member(job, "state") == job_state::kReviewing) return true;
  }
  return false;
}

// No limit of its own: only the interrupt or a failing request ends it.
asio::awaitable<void> wait_for_no_reviewing_jobs(const Json& config, const SetupServiceTiming& timing) {
  while (true) {
    const Json status = co_await call_admin_api(config, "status", nullptr);
    if (!any_job_reviewing(status)) co_return;
    co_await sleep_for(timing.poll_interval);
  }
}

// One poll interval paces both the answer and the worker drain; fields not set here keep their own
// defaults.
UpdateCycleTiming shared_timing(const SetupServiceTiming& timing) {
  UpdateCycleTiming shared;
  shared.answer_attempts = timing.answer_attempts;
  shared.answer_interval = timing.poll_interval;
  shared.worker_drain_interval = timing.poll_interval;
  return shared;
}

// Judged from the owner the caller passed in, not asked again here.
SetupDrainState worker_drain_state(const std::optional<DrainOwner>& owner) {
  if (!owner) return SetupDrainState::kNone;
  return owner->draining ? SetupDrainState::kDraining : SetupDrainState::kRunning;
}

// Serves the forward sequence and the restart after a failure alike. The worker form does not use
// `timing`.
asio::awaitable<void> wait_for_runtime_answer(const fs::path& home, const Json& config, bool worker_form,
                                              const SetupServiceTiming& timing) {
  if (worker_form) {
    co_await wait_for_service_ready(home, kVersion);
  } else {
    co_await wait_for_service_answer(config, shared_timing(timing));
  }
}

// Returns the failure instead of throwing it, so that it can race the interrupt.
asio::awaitable<std::exception_ptr> setup_forward_sequence(const fs::path& home, const Json& config,
                                                           const std::optional<DrainOwner>& owner, bool worker_form,
                                                           SetupCycleFlags& flags, const PromptStreams& streams,
                                                           const SetupServiceTiming& timing) {
  try {
    const SetupDrainState state =
        worker_form ? worker_drain_state(owner) : co_await read_service_drain_state(config);
    if (state != SetupDrainState::kNone) {
      // Set before the drain is asked for, so that a request that fails or is cancelled is still
      // followed by a release.
      if (state == SetupDrainState::kRunning) flags.owns_drain = true;
      if (worker_form) {
        co_await wait_for_worker_drain(home, shared_timing(timing));
      } else {
        if (state == SetupDrainState::kRunning) co_await start_setup_drain(config, streams);
        co_await wait_for_no_reviewing_jobs(config, timing);
      }
      // Set before the stop, because an interrupt during it can leave the service down, and the
      // cleanup must then start it.
      flags.stop_requested = true;
      try {
        co_await systemctl_user_action(home, "stop");
      } catch (const UserManagerUnreachableError&) {
        // Nothing was stopped (Tarv runs as tarv run): no restart to try.
        flags.stop_requested = false;
        // Leaves the outer try as well, so no unit is installed; a drain setup owns is still
        // released.
        throw;
      }
    }
    co_await install_service_unit(home);
    co_await wait_for_runtime_answer(home, config, worker_form, timing);
  } catch (...) {
    // The `||` operator waits for the first side that succeeds, so a thrown failure would leave
    // setup waiting for an interrupt. A returned pointer counts as success and ends the race.
    co_return std::current_exception();
  }
  co_return nullptr;
}

}  // namespace

// The references to `home` and `config` must stay valid until the awaitable completes; the other
// arguments are held by value in the coroutine.
asio::awaitable<void> cycle_runtime_for_setup(const fs::path& home, const Json& config,
                                              std::optional<DrainOwner> owner, PromptStreams streams,
                                              SetupServiceTiming timing) {
  const bool worker_form = json_member(config, "role") == "worker";
  SetupCycleFlags flags;
  auto outcome = co_await (interrupt_arrives() ||
                           setup_forward_sequence(home, config, owner, worker_form, flags, streams, timing));
  // Index 0 is the interrupt's side, index 1 the sequence's. Null means that nothing failed.
  std::exception_ptr primary = outcome.index() == 0 ? std::get<0>(outcome) : std::get<1>(outcome);

  // The restart comes before the drain release, and its own failure is caught so that the release
  // is still tried.
  if (primary && flags.stop_requested) {
    try {
      co_await systemctl_user_action(home, "start");
      co_await wait_for_runtime_answer(home, config, worker_form, timing);
    } catch (const std::exception&) {
      // Becomes a plain Error, so the type of the first failure is lost here and only its first
      // message is kept.
      primary = std::make_exception_ptr(Error(joined_sentences(
          error_chain(primary).front(),
          "Could not restart Tarv after the stop request: " + error_with_causes(std::current_exception()))));
    }
  }
  // Runs after success too, since the drain would otherwise outlast setup. If only this step
  // fails, its message is the whole error.
  if (flags.owns_drain) {
    try {
      if (worker_form) {
        co_await resume_worker(home, owner, shared_timing(timing));
      } else {
        co_await clear_drain_switch(home, config);
      }
    } catch (const std::exception&) {
      const std::string cleared = joined_sentences("Could not clear the setup-owned drain: " +
                                                       error_with_causes(std::current_exception()),
                                                   "Run tarv undrain after restoring the service.");
      primary = std::make_exception_ptr(Error(primary ? joined_sentences(error_with_causes(primary), cleared) : cleared));
    }
  }
  if (primary) std::rethrow_exception(primary);
}

}  // namespace tarv
