/*
 * Repeats a clean-up pass that asks the service which jobs it knows and how long to keep them,
 * then lets the retention sweep work on local files. The service's list is first corrected with
 * the worker's own active jobs, so that running reviews reach the sweep as reviewing. Saved
 * sessions are dropped both before the sweep, for final jobs, and after it, for removed ones.
 */
#include "worker/worker_maintenance.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/sleep.hpp"
#include "output/command_text.hpp"
#include "retention/retention.hpp"
#include "util/job_states.hpp"
#include "worker/worker_api.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_maintenance_pass(const std::shared_ptr<WorkerContext>& context) {
  bool failed = false;
  try {
    const Json answer = co_await send_worker_action(context, "maintenance", Json::object(), context->shutdown);
    Json jobs;
    {
      auto guard = co_await context->state_mutex.lock();
      jobs = prune_final_sessions(context->state, json_member(answer, "jobs"));
    }
    Json settings = Json::object();
    settings["retentionDays"] = json_member(answer, "retentionDays");
    // Not raced against shutdown: a sweep that started finishes.
    auto sweep = [home = context->home, settings = std::move(settings), jobs = std::move(jobs),
                  unlisted = unlisted_jobs_of(answer)] { return run_retention(home, settings, jobs, unlisted); };
    // The sweep owns copies of all it needs, so it runs on the blocking pool without the mutex
    // while reviews go on.
    const Json report = co_await run_blocking(std::move(sweep));
    {
      // Removed jobs the list no longer named are final too.
      auto guard = co_await context->state_mutex.lock();
      for (const Json& id : json_member(report, "removed")) {
        if (id.is_string()) context->state.sessions.erase(id.get<std::string>());
      }
    }
    const Json& warnings = json_member(report, "warnings");
    if (warnings.is_array() && !warnings.empty()) {
      write_stderr_line("Some retained review files could not be cleaned; inspect local file permissions.");
    }
  } catch (...) {
    failed = true;
  }
  // A pass cut short by shutdown is expected and stays silent.
  if (failed && !context->shutdown.is_cancelled()) {
    write_stderr_line("Review retention cleanup deferred until the next maintenance check.");
  }
}

}  // namespace

// Changes the state's sessions, so the caller must hold state_mutex. A value that is not an array
// is treated as an empty list.
Json prune_final_sessions(WorkerState& state, const Json& jobs) {
  Json copy = jobs.is_array() ? jobs : Json::array();
  for (Json& job : copy) {
    const Json& id = json_member(job, "id");
    if (!id.is_string()) continue;
    const std::string& key = id.get_ref<const std::string&>();
    // Must read the service's state before the next step overwrites it: a final job that is still
    // active loses its saved session and is then passed on as reviewing.
    if (is_final_job_state(json_str_field(job, "state"))) state.sessions.erase(key);
    // The service may finish a job that still winds down here.
    if (state.active.contains(key) && job.is_object()) job["state"] = job_state::kReviewing;
  }
  // One leased after the service answered: named, so that the sweep never
  // takes its files for those of a job the service no longer lists.
  for (const auto& entry : state.active) {
    const std::string& id = entry.first;
    const bool named = std::any_of(copy.begin(), copy.end(), [&](const Json& job) {
      const Json& named_id = json_member(job, "id");
      return named_id.is_string() && named_id.get_ref<const std::string&>() == id;
    });
    if (!named) copy.push_back(Json{{"id", id}, {"state", job_state::kReviewing}});
  }
  return copy;
}

asio::awaitable<void> run_worker_maintenance(std::shared_ptr<WorkerContext> context) {
  for (;;) {
    co_await run_maintenance_pass(context);
    // The wait starts when a pass ends, and the first pass runs without one.
    const bool slept = co_await sleep_unless_cancelled(context->timing.maintenance_interval, context->shutdown);
    if (!slept) co_return;
  }
}

}  // namespace tarv
