/*
 * Serves the agent's delegation calls: it checks each call against the tool definitions, then
 * starts, inspects, resumes, restarts or waits for tasks. Records live in the shared
 * `DelegationState`; start and restart store a new record there before handing its id to
 * `launch_delegated_task`, because the launch looks the task up by id. If that launch fails, the
 * new record is taken out again, and a restart also saves the task it meant to replace. Calls that
 * change tasks run one at a time under `tool_lock`, while waiting stays outside it.
 */
#include "delegation/delegation_tools.hpp"

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "delegation/task_file.hpp"
#include "delegation/task_runner.hpp"
#include "delegation/task_status.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace tarv {
namespace {

// Counted in characters, not bytes, so 16000 four-byte characters (64000 bytes) still pass. The
// number is repeated in the error text of `start_review_task`.
constexpr std::size_t kMaxTaskCharacters = 16000;
constexpr std::uint64_t kDefaultWaitMs = 1000;
// Repeated as `maximum` in the tool definition and in the error text of `wait_review_task`; the
// three must change together.
constexpr std::uint64_t kMaxWaitMs = 30000;

const char* const kUnknownTask = "Unknown delegated task ID";

// With `std::nullopt` the definition has no `required` key at all, rather than an empty list.
Json delegation_tool(const char* name, const char* description, Json properties, std::optional<Json> required) {
  Json definition{{"name", name}, {"description", description}, {"properties", std::move(properties)}};
  if (required) definition["required"] = std::move(*required);
  return definition;
}

Json id_property() { return Json{{"id", Json{{"type", "string"}}}}; }

// Unicode scalar values of valid UTF-8 (other bytes count one each).
std::size_t loose_scalar_count(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a character counts once,
    // at its lead byte: "é" is C3 A9, where C3 counts and A9 does not, giving 1.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}


// Fixes the settings at the moment of the start. They are stored in the task's record, so later
// resumes and restarts use this copy and not the review's current values.
Json task_settings(const Json& review) {
  Json model = resolve_subagent_model(review);
  Json settings{{"model", model["model"]}, {"effort", model["effort"]}};
  settings["timeoutMs"] = json_uint_in_range(json_member(review, "timeoutMs"), 0, UINT64_MAX).value_or(0);
  const Json* retry = json_find(review, "retry");
  // A `retry` given by the review is taken whole, without filling in single keys. The default must
  // keep all three keys, since `valid_settings` refuses a saved record that lacks one.
  settings["retry"] = retry != nullptr ? *retry : Json{{"mode", "fixed"}, {"count", 10}, {"delayMs", 5000}};
  settings["subagents"] = Json{{"mode", "inherit"}, {"max", 0}};
  for (const char* key : {"codex", "codexHome"}) {
    const Json& value = json_member(review, key);
    // Values that are not text are left out instead of copied, because a saved record may omit
    // these keys but may not hold another type in them.
    if (value.is_string()) settings[key] = value;
  }
  return settings;
}

// Inserts or replaces the record in memory only; writing the file is a separate step.
void store_task(DelegationState& state, const std::string& id, Json task) {
  std::lock_guard lock(state.lock);
  state.tasks[id] = std::move(task);
}

void forget_task(DelegationState& state, const std::string& id) {
  std::lock_guard lock(state.lock);
  state.tasks.erase(id);
}

asio::awaitable<Json> start_review_task(DelegationStatePtr state, const Json& arguments) {
  // `delegated_child_job` sets this flag on every job it builds, which limits delegation to one
  // level.
  if (json_member(json_member(state->context, "job"), "delegated") == true) {
    throw Error("Delegated reviews cannot delegate further");
  }
  const Json& text = json_member(arguments, "task");
  if (!text.is_string() || trim_white_space(text.get_ref<const std::string&>()).empty() ||
      loose_scalar_count(text.get<std::string>()) > kMaxTaskCharacters) {
    throw Error("A delegated task needs 1\u201316000 characters");
  }
  const std::string id = random_hex_id();
  Json task{{"id", id},
            {"task", text},
            {"settings", task_settings(json_member(json_member(state->context, "job"), "settings"))},
            {"state", kTaskQueued},
            {"createdAt", now_rfc3339()},
            {"operatorResumeEpoch", state->resume_epoch}};
  // Must come before the launch, whose status view throws for an id that is not in `tasks`.
  store_task(*state, id, std::move(task));
  std::exception_ptr failure;
  try {
    co_return co_await launch_delegated_task(state, id, std::nullopt);
  } catch (...) {
    failure = std::current_exception();
  }
  // A refused launch, for example at the concurrency limit, leaves no queued record in memory, so
  // the agent never sees a task that nothing would run.
  forget_task(*state, id);
  std::rethrow_exception(failure);
}

Json review_task_status(DelegationState& state, const Json& arguments) {
  const Json* id = json_find(arguments, "id");
  if (id != nullptr && id->is_string()) return delegated_task_status_view(state, id->get<std::string>());
  // A null id counts as absent and lists all tasks; a number or other type is refused as an
  // unknown id.
  if (id != nullptr && !id->is_null()) throw Error(kUnknownTask);
  // The ids are copied out first because `delegated_task_status_view` takes the same lock itself
  // for each task.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.lock);
    for (const auto& [task_id, task] : state.tasks) ids.push_back(task_id);
  }
  Json all = Json::array();
  for (const auto& task_id : ids) all.push_back(delegated_task_status_view(state, task_id));
  return all;
}

// The id of a paused task that is not running; otherwise the tool's refusal.
std::string paused_task_id(DelegationState& state, const Json& arguments, Json& record) {
  const Json& id = json_member(arguments, "id");
  if (!id.is_string()) throw Error(kUnknownTask);
  record = find_delegated_task(state, id.get<std::string>());
  bool active = false;
  {
    std::lock_guard lock(state.lock);
    active = state.active_runs.count(id.get<std::string>()) != 0;
  }
  // Both tests are needed: a finishing run saves the state "paused" before it leaves
  // `active_runs`, so for a moment a record can be paused while its run still exists.
  if (active || json_member(record, "state") != kTaskPaused) {
    throw Error("Only a paused delegated task can resume or restart");
  }
  return id.get<std::string>();
}

// Continues under the same id, so nothing is replaced. Resume needs a saved session and restart
// needs its absence, so a paused task qualifies for only one of the two.
asio::awaitable<Json> resume_review_task(DelegationStatePtr state, const Json& arguments) {
  Json record;
  std::string id = paused_task_id(*state, arguments, record);
  if (!has_usable_session(record)) throw Error("No usable saved session; use restart_review_task");
  co_await check_delegated_retry_allowed(state, id);
  co_return co_await launch_delegated_task(state, id, std::nullopt);
}

// Creates a new task with the old one's text and settings. The launch marks the old one
// superseded, and `replaces` and `replacement` link the two records.
asio::awaitable<Json> restart_review_task(DelegationStatePtr state, const Json& arguments) {
  Json record;
  std::string replaced = paused_task_id(*state, arguments, record);
  if (has_usable_session(record)) throw Error("Only a paused delegated task without a saved session can restart");
  co_await check_delegated_retry_allowed(state, replaced);

  const std::string id = random_hex_id();
  // The failure counts carry over so that a restart does not refill the retry budget: after 3
  // consecutive failures the new task begins at 3 and its next failure makes 4. A missing count
  // becomes 0.
  auto counter = [&record](const char* key) {
    return json_uint_in_range(json_member(record, key), 0, UINT64_MAX).value_or(0);
  };
  Json task{{"id", id},
            {"task", json_member(record, "task")},
            {"settings", json_member(record, "settings")},
            {"state", kTaskQueued},
            {"createdAt", now_rfc3339()},
            {"consecutiveFailures", counter("consecutiveFailures")},
            {"outputFailures", counter("outputFailures")},
            {"replaces", replaced},
            {"operatorResumeEpoch", state->resume_epoch}};
  store_task(*state, id, std::move(task));
  // The exception is carried out of the handler because `co_await` is not allowed inside a catch
  // block, and the rollback has to wait for a lock and a save.
  std::exception_ptr failure;
  try {
    co_return co_await launch_delegated_task(state, id, replaced);
  } catch (...) {
    failure = std::current_exception();
  }

  // Roll back: the replaced task is saved again as it is in memory.
  forget_task(*state, id);
  std::exception_ptr save_failure;
  {
    // Held from reading the record until it is stored back, so no other holder of the save lock
    // can write in between.
    auto saving = co_await state->save_lock.lock();
    try {
      Json previous = find_delegated_task(*state, replaced);
      json_set(previous, "updatedAt", now_rfc3339());
      co_await save_delegated_task(state->task_path(replaced), previous);
      // Memory follows the file: if the save throws, the record in memory keeps its earlier
      // `updatedAt`.
      store_task(*state, replaced, std::move(previous));
    } catch (...) {
      save_failure = std::current_exception();
    }
  }
  // The launch may have failed before or after the new task's file was written, so a missing file
  // is no error here.
  std::error_code ignored;
  std::filesystem::remove(state->task_path(id), ignored);
  // A failed rollback outranks the launch failure that led to it.
  std::rethrow_exception(save_failure ? save_failure : failure);
}

asio::awaitable<Json> wait_review_task(DelegationStatePtr state, const Json& arguments) {
  const Json& id = json_member(arguments, "id");
  if (!id.is_string()) throw Error(kUnknownTask);
  find_delegated_task(*state, id.get<std::string>());
  std::uint64_t wait_ms = kDefaultWaitMs;
  if (const Json* given = json_find(arguments, "timeoutMs")) {
    auto value = json_uint_in_range(*given, 1, kMaxWaitMs);
    if (!value) throw Error("Wait must be between 1 and 30000 milliseconds");
    wait_ms = *value;
  }
  // The receiver is copied out so that the lock is free during the wait; the run needs that same
  // lock to finish.
  std::optional<CompletionReceiver> done;
  {
    std::lock_guard lock(state->lock);
    auto run = state->active_runs.find(id.get<std::string>());
    if (run != state->active_runs.end()) done = run->second.done;
  }
  // Whichever side ends first cancels the other, and running out of time is not an error. With
  // `timeoutMs` 5000, a run ending after 1200 ms returns its outcome then, while one needing 9000
  // ms is reported as running after 5000. A task without an active run does not wait.
  if (done && !done->finished()) co_await (done->wait() || sleep_for(std::chrono::milliseconds(wait_ms)));
  co_return delegated_task_status_view(*state, id.get<std::string>());
}

}  // namespace

// The `properties` here are also the list of accepted arguments in `call_delegation_tool`, so a
// new argument must be declared here before a tool can read it.
Json delegation_tool_definitions() {
  Json wait_properties = id_property();
  wait_properties["timeoutMs"] = Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 30000}};
  return Json::array(
      {delegation_tool("start_review_task",
            "Delegate a bounded independent code-inspection task. Model, reasoning, permissions and concurrency are "
            "fixed by Tarv. Await relevant results before returning the consolidated report.",
            Json{{"task", Json{{"type", "string"}}}}, Json::array({"task"})),
       delegation_tool("review_task_status",
            "Read saved delegated task states and complete reports. Paused tasks need explicit resume.", id_property(),
            std::nullopt),
       delegation_tool("resume_review_task",
            "Resume a paused task from its saved session after nextAttemptAt. Retry limits are enforced by Tarv.",
            id_property(), Json::array({"id"})),
       delegation_tool("restart_review_task",
            "Replace a paused task without a saved session. Retains its task, settings and failure budget.",
            id_property(), Json::array({"id"})),
       delegation_tool("wait_review_task",
            "Wait briefly for a delegated task and return its state and complete report when available.",
            std::move(wait_properties), Json::array({"id"}))});
}

// Takes its arguments by value: the tool coroutines hold references to `arguments`, which stays
// alive in this frame until they end.
asio::awaitable<Json> call_delegation_tool(DelegationStatePtr state, std::string name, Json arguments) {
  Json definition;
  for (Json& candidate : delegation_tool_definitions()) {
    if (candidate["name"] == name) definition = std::move(candidate);
  }
  if (definition.is_null()) throw Error("Unknown delegation tool");
  bool declared = arguments.is_object();
  if (declared) {
    for (const auto& [key, value] : arguments.items()) {
      // One undeclared key refuses the whole call, so a `model` sent along with `task` gives an
      // error instead of being silently dropped.
      if (!definition["properties"].contains(key)) declared = false;
    }
  }
  if (!declared) throw Error("Unsupported delegated-task arguments; model and reasoning are controlled by Tarv");

  // Handled before the lock is taken, or a wait of up to 30 seconds would hold up the other tools.
  if (name == "wait_review_task") co_return co_await wait_review_task(state, arguments);
  // Held until the call ends, so the check that a task is paused and the launch that follows
  // cannot interleave with another start, resume or restart.
  auto tools = co_await state->tool_lock.lock();
  if (name == "start_review_task") co_return co_await start_review_task(state, arguments);
  if (name == "review_task_status") co_return review_task_status(*state, arguments);
  if (name == "resume_review_task") co_return co_await resume_review_task(state, arguments);
  // The name matched a definition above, so only `restart_review_task` is left.
  co_return co_await restart_review_task(state, arguments);
}

}  // namespace tarv
