/*
 * Turns a task record into the status object the agent sees, combining the stored state with
 * whether a run is active. Both are read under one lock hold, so they belong to the same moment.
 * The view also works out which of resume and restart is open, and replaces stored failure details
 * with a fixed sentence.
 */
#include "delegation/task_status.hpp"

#include "delegation/task_file.hpp"
#include "util/error.hpp"
#include "util/failure_kinds.hpp"

namespace tarv {
namespace {

// The order decides: the need for an operator hides every other cause, and a missing session
// matters only for kinds not handled before it.
const char* error_sentence(const Json& task, bool requires_operator, bool usable_session) {
  const Json& kind = json_member(task, "errorKind");
  if (requires_operator) return "Delegated review paused. Operator action is required before further attempts.";
  if (kind == failure_kind::kInterrupted) return "Delegated review interrupted. Resume its saved session when available.";
  if (kind == failure_kind::kOutput) {
    return "Delegated review returned an invalid final report. Resume to correct it after nextAttemptAt.";
  }
  if (!usable_session) {
    return "Delegated review failed before saving a session. Use restart_review_task after nextAttemptAt.";
  }
  return "Delegated review failed. Resume its saved session after nextAttemptAt.";
}

}  // namespace

Json delegated_task_status_view(DelegationState& state, const std::string& id) {
  std::lock_guard lock(state.lock);
  auto found = state.tasks.find(id);
  if (found == state.tasks.end()) throw Error("Unknown delegated task ID");
  const Json& task = found->second;
  const bool active = state.active_runs.count(id) != 0;
  const bool requires_operator = json_member(task, "requiresOperator") == true;
  const bool usable_session = has_usable_session(task);
  // False as well when an operator is needed, so such a task offers neither resume nor restart.
  const bool paused = !active && json_member(task, "state") == kTaskPaused && !requires_operator;
  const Json& settings = json_member(task, "settings");

  Json status = Json::object();
  status["id"] = id;
  // An active run overrides the stored state: a task whose outcome is saved but whose run has not
  // yet left `active_runs` still reads "running".
  status["state"] = active ? Json(kTaskRunning) : json_member(task, "state");
  status["task"] = json_member(task, "task");
  status["model"] = json_member(settings, "model");
  status["effort"] = json_member(settings, "effort");
  status["requiresOperator"] = !active && requires_operator;
  status["canResume"] = paused && usable_session;
  status["canRestart"] = paused && !usable_session;
  if (const Json* replacement = json_find(task, "replacement")) status["replacement"] = *replacement;
  // Report, next attempt and error are held back until the run has ended.
  if (active) return status;
  if (const Json* report = json_find(task, "report")) status["report"] = *report;
  if (const Json* next = json_find(task, "nextAttemptAt")) status["nextAttemptAt"] = *next;
  const Json* kind = json_find(task, "errorKind");
  // A record with only `error` and no `errorKind` is reported as transient.
  if (kind != nullptr || json_find(task, "error") != nullptr) {
    status["errorKind"] = kind != nullptr ? *kind : Json(failure_kind::kTransient);
    status["error"] = error_sentence(task, requires_operator, usable_session);
  }
  return status;
}

}  // namespace tarv
