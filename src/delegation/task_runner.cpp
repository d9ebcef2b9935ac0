/*
 * Launches delegated tasks, follows each run to its end and decides when a failed task may be
 * tried again. A launch takes a slot, registers the run in `active_runs`, saves the state
 * "running" and spawns a detached coroutine that owns the slot. That coroutine calls the runner,
 * saves the outcome, and then leaves `active_runs`, frees the slot and wakes waiters. Failures add
 * to counts in the record, and `check_delegated_retry_allowed` reads those counts before a resume
 * or restart reaches the next launch.
 */
#include "delegation/task_runner.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "delegation/task_file.hpp"
#include "delegation/task_status.hpp"
#include "provider/provider_error.hpp"
#include "util/error.hpp"
#include "util/failure_kinds.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

constexpr std::uint64_t kDefaultRetryCount = 10;
constexpr std::uint64_t kOutputFailuresForOperator = 3;
constexpr std::uint64_t kDefaultDelayMs = 5000;
// Picked by the number of consecutive failures; from the sixth on, the last entry applies.
constexpr std::array<std::uint64_t, 6> kProgressiveDelaysMs = {5000, 15000, 30000, 60000, 120000, 300000};

// Gives no value for a missing or unsuitable number, which leaves the choice of a default to the
// caller.
std::optional<std::uint64_t> uint_of(const Json& value) {
  if (!json_is_non_negative_integer(value)) return std::nullopt;
  return value.get<std::uint64_t>();
}

// A negative clock value becomes 0, since the cast would otherwise turn it into a huge number.
std::uint64_t now_epoch_ms() { return static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms(), 0)); }

std::uint64_t retry_count(const Json& task) {
  return uint_of(json_member(json_member(json_member(task, "settings"), "retry"), "count")).value_or(kDefaultRetryCount);
}

void record_failure(Json& task, const ProviderError& failure) {
  std::string kind(failure.kind_word());
  // The kind "interrupted" is kept for runs cancelled through the token, which `record_outcome`
  // handles. An interruption reported by the provider counts as an ordinary transient failure.
  if (failure.kind() == ProviderErrorKind::kInterrupted) kind = failure_kind::kTransient;
  constexpr auto kMaxCount = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t failures = uint_of(json_member(task, "consecutiveFailures")).value_or(0);
  // Stops at the maximum instead of wrapping to 0, which would hand back the whole retry budget.
  if (failures < kMaxCount) ++failures;
  std::uint64_t outputs = uint_of(json_member(task, "outputFailures")).value_or(0);
  if (kind == failure_kind::kOutput && outputs < kMaxCount) ++outputs;
  json_set(task, "errorKind", kind);
  json_set(task, "diagnostic", failure.message());
  json_set(task, "consecutiveFailures", failures);
  json_set(task, "outputFailures", outputs);
  const bool operator_kind = kind == failure_kind::kAuth || kind == failure_kind::kQuota ||
                             kind == failure_kind::kConfig || kind == failure_kind::kRestart;
  // The comparison is strict: with a count of 10 the tenth failure can still be retried and the
  // eleventh needs the operator. Invalid reports have their own lower limit, reached at the third.
  json_set(task, "requiresOperator",
           operator_kind || failures > retry_count(task) || outputs >= kOutputFailuresForOperator);
  const Json& retry = json_member(json_member(task, "settings"), "retry");
  std::uint64_t delay = 0;
  if (json_member(retry, "mode") == "progressive") {
    // `failures` is at least 1 after the increment above, so the index cannot go below 0. The
    // first failure takes entry 0 (5000 ms), the sixth entry 5 (300000 ms), and a ninth is capped
    // to entry 5 as well.
    delay = kProgressiveDelaysMs[std::min<std::uint64_t>(failures, kProgressiveDelaysMs.size()) - 1];
  } else {
    delay = uint_of(json_member(retry, "delayMs")).value_or(kDefaultDelayMs);
  }
  // The provider's own retry time can lengthen the delay but not shorten it: 5000 against 20000
  // gives 20000.
  json_set(task, "nextAttemptAt", add_ms(now_ms(), std::max(delay, failure.retry_after())));
}

void record_outcome(Json& task, const std::optional<Json>& report, const std::exception_ptr& failure,
                    bool cancelled) {
  // A report decides the outcome even if the token was cancelled in the meantime, so finished work
  // is kept. Success also clears both failure counts.
  if (report) {
    json_set(task, "report", *report);
    task["state"] = kTaskCompleted;
    json_set(task, "consecutiveFailures", 0);
    json_set(task, "outputFailures", 0);
    json_set(task, "requiresOperator", false);
    return;
  }
  task["state"] = kTaskPaused;
  json_remove_member(task, "report");
  // Cancelling is not held against the task: the counts stay as they are, and no `nextAttemptAt`
  // is set after the launch removed the old one.
  if (cancelled) {
    json_set(task, "errorKind", failure_kind::kInterrupted);
  } else {
    record_failure(task, classify_provider_failure(failure));
  }
}

// Takes its parameters by value because it runs detached and outlives the launch that spawned it.
asio::awaitable<void> run_delegated_task(DelegationStatePtr state, std::string id, CancellationToken token,
                                         CompletionSender done, SemaphorePermit permit) {
  std::optional<Json> report;
  std::exception_ptr failure;
  try {
    Json record = find_delegated_task(*state, id);
    Json job = delegated_child_job(state->context, id, record);
    // The run can be cancelled from the moment it is registered, before the runner begins. The
    // text of this error is not recorded, since the outcome goes by `cancelled`.
    if (token.is_cancelled()) throw Error("Interrupted");
    const Json& context = state->context;
    report = co_await state->runner(std::move(job), json_member(context, "source"), json_member(context, "guidance"),
                                    std::filesystem::path(context["root"].get<std::string>()), token,
                                    record_delegated_session(state, id), record_delegated_progress(state, id));
  } catch (...) {
    failure = std::current_exception();
  }

  // Read after the runner has ended, so a cancellation during the run is included.
  const bool cancelled = token.is_cancelled();
  std::string save_failure;
  try {
    auto outcome = [&](Json& task) { record_outcome(task, report, failure, cancelled); };
    co_await change_and_save_task(*state, id, outcome);
  } catch (const std::exception& e) {
    save_failure = e.what();
    if (save_failure.empty()) save_failure = "Delegated task could not be saved";
  }

  // One lock hold covers the last changes, so a waiter woken by `finish` no longer finds the run
  // in `active_runs`. The slot is released first, which lets that waiter start another task.
  std::lock_guard lock(state->lock);
  if (!save_failure.empty()) {
    // The file keeps "running", which the next start-up repairs.
    auto found = state->tasks.find(id);
    // Without a saved outcome even a successful run becomes paused in memory, and its report is
    // dropped, so the task can be tried again.
    if (found != state->tasks.end()) {
      Json& task = found->second;
      task["state"] = kTaskPaused;
      json_set(task, "errorKind", failure_kind::kTransient);
      json_set(task, "diagnostic", save_failure);
      json_remove_member(task, "report");
    }
  }
  state->active_runs.erase(id);
  permit.release();
  done.finish();
}

// Only words the refusal message; the limit itself is enforced by `slots`.
std::string limit_text(const Json& context) {
  const Json& max = json_member(json_member(json_member(json_member(context, "job"), "settings"), "subagents"), "max");
  return json_is_non_negative_integer(max) ? compact_json(max) : "8";
}

}  // namespace

// Begins with a copy of the parent job and overwrites what differs. Parent "a1" and task "3f" give
// the id "a1_3f"; a parent without a text id gives "review_3f".
Json delegated_child_job(const Json& context, const std::string& id, const Json& record) {
  const Json& parent = json_member(context, "job");
  Json job = parent.is_object() ? parent : Json::object();
  const Json& parent_id = json_member(parent, "id");
  json_set(job, "id", (parent_id.is_string() ? parent_id.get<std::string>() : std::string("review")) + "_" + id);
  json_set(job, "parentId", parent_id);
  json_set(job, "taskId", id);
  json_set(job, "task", json_member(record, "task"));
  json_set(job, "session", json_member(record, "session"));
  json_set(job, "delegated", true);
  Json settings = json_member(record, "settings");
  if (!settings.is_object()) settings = Json::object();
  // Taken from the parent because `task_settings` does not store it in the record; the other
  // settings come from the record.
  json_set(settings, "codexProxy", json_member(json_member(parent, "settings"), "codexProxy"));
  json_set(settings, "detached", false);
  json_set(job, "settings", std::move(settings));
  return job;
}

asio::awaitable<Json> launch_delegated_task(DelegationStatePtr state, std::string id,
                                            std::optional<std::string> replaced) {
  // Does not wait for a slot: the agent is told at once that the limit is reached.
  auto permit = state->slots.try_acquire();
  if (!permit) {
    throw Error("The " + limit_text(state->context) +
                " concurrent delegated-task limit is reached. Wait for a task to finish.");
  }
  CancellationToken token;
  CompletionSender done;
  {
    // The checks and the insertion share one lock hold, so two launches of the same id cannot both
    // pass.
    std::lock_guard lock(state->lock);
    if (state->stopping) throw Error("Review is stopping");
    if (state->active_runs.count(id) != 0) throw Error("Delegated task is still running or saving its result");
    state->active_runs.emplace(id, DelegatedRunHandle{token, done.receiver()});
  }
  Json status;
  std::exception_ptr failure;
  try {
    auto running = [](Json& task) {
      task["state"] = kTaskRunning;
      // Removes traces of the previous failure, while the failure counts stay and keep limiting
      // further attempts.
      for (const char* key : {"error", "errorKind", "nextAttemptAt"}) json_remove_member(task, key);
    };
    co_await change_and_save_task(*state, id, running);
    // The new task is saved as running first, so a failure up to that point leaves the old one not
    // yet superseded.
    if (replaced) {
      auto superseded = [&id](Json& task) {
        task["state"] = kTaskSuperseded;
        json_set(task, "replacement", id);
      };
      co_await change_and_save_task(*state, *replaced, superseded);
    }
    // Taken before the run is spawned, so the caller gets the state "running" and not an early
    // outcome.
    status = delegated_task_status_view(*state, id);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    {
      std::lock_guard lock(state->lock);
      // If the entry stayed, the task would be shown as running and each later launch of it
      // refused.
      state->active_runs.erase(id);
    }
    std::rethrow_exception(failure);
  }
  auto executor = co_await asio::this_coro::executor;
  // From here the run owns the slot and the completion signal, and gives up both when it ends.
  asio::co_spawn(executor, run_delegated_task(state, id, token, std::move(done), std::move(*permit)), asio::detached);
  co_return status;
}

asio::awaitable<void> check_delegated_retry_allowed(DelegationStatePtr state, std::string id) {
  Json task = find_delegated_task(*state, id);
  const auto failures = uint_of(json_member(task, "consecutiveFailures"));
  const auto outputs = uint_of(json_member(task, "outputFailures"));
  // The counts are tested along with the flag, so a record whose counts are spent is refused even
  // if the flag was not set.
  const bool spent = json_member(task, "requiresOperator") == true || (failures && *failures > retry_count(task)) ||
                     (outputs && *outputs >= kOutputFailuresForOperator);
  if (spent) {
    auto needs_operator = [](Json& t) { json_set(t, "requiresOperator", true); };
    // Saved before the refusal, so the status view then also stops offering a resume or restart.
    co_await change_and_save_task(*state, id, needs_operator);
    throw Error("Delegated task requires operator action; automatic attempts are exhausted or unavailable.");
  }
  const auto next = uint_of(json_member(task, "nextAttemptAt"));
  // A task without `nextAttemptAt`, such as a cancelled one, has no delay.
  if (next && *next > now_epoch_ms()) throw Error("Delegated task retry is delayed until " + compact_json(task["nextAttemptAt"]) + ".");
}

namespace {
// Free coroutines: a capturing lambda coroutine would keep its captures in
// the lambda object, which may be gone before the coroutine ends.
asio::awaitable<void> save_session(DelegationStatePtr state, std::string id, Json value) {
  if (!value.is_string()) throw Error("Invalid delegated session");
  auto session = [&value](Json& task) { json_set(task, "session", value); };
  co_await change_and_save_task(*state, id, session);
}

asio::awaitable<void> save_progress(DelegationStatePtr state, std::string id, Json event) {
  const Json& type = json_member(event, "type");
  // Only these events count as progress. They clear the consecutive failures, so after four
  // failures and one such event the next failure counts as 1. `outputFailures` is kept, or a task
  // that works but keeps returning invalid reports would never reach its limit.
  if (type != "reasoning" && type != "mcp_tool_call" && type != "agent_message") co_return;
  auto progress = [](Json& task) { json_set(task, "consecutiveFailures", 0); };
  co_await change_and_save_task(*state, id, progress);
}
}  // namespace

DelegatedRecordSink record_delegated_session(DelegationStatePtr state, std::string id) {
  // The lambda only passes copies of `state` and `id` to a free coroutine, whose frame then owns
  // them.
  return [state, id](Json value) { return save_session(state, id, std::move(value)); };
}

DelegatedRecordSink record_delegated_progress(DelegationStatePtr state, std::string id) {
  return [state, id](Json event) { return save_progress(state, id, std::move(event)); };
}

}  // namespace tarv
