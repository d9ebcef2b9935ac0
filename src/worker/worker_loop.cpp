/*
 * Keeps the worker's free slots filled with review jobs and winds the work down in order when it
 * stops. start_worker sets the background tasks going; the lease loop asks for a job, records it
 * as active and hands it to a supervisor, which removes it again once the review has ended. These
 * tasks meet in the shared context, whose state they change under state_mutex, and they release
 * the mutex before they wait for the service, a review or a status write. stop_worker raises the
 * stopping flag before it joins anything, so that the loop begins no further request.
 */
#include "worker/worker_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/sleep.hpp"
#include "output/command_text.hpp"
#include "worker/review_job.hpp"
#include "worker/review_processes.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_api.hpp"
#include "worker/worker_maintenance.hpp"
#include "worker/worker_status.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

std::size_t concurrency_limit(const Json& config) {
  const Json& concurrency = json_member(json_member(config, "worker"), "concurrency");
  // A concurrency that is missing or negative falls back to one job at a time; 0 is accepted and
  // means that no job is ever requested.
  return json_is_non_negative_integer(concurrency) ? concurrency.get<std::size_t>() : 1;
}

// Records the job as active and starts its supervisor. Called with the
// state's mutex held.
void start_review(const std::shared_ptr<WorkerContext>& context, const asio::any_io_executor& executor,
                  const Json& answer, const std::string& id) {
  CancellationToken job_token = context->shutdown.child_token();
  // The worker may have begun to stop while the request was under way. stop_worker cancels the
  // jobs it finds in active, and this one was not there yet, so it is cancelled as it starts.
  if (context->state.stopping) job_token.cancel();
  const Json& job = answer["job"];
  context->state.active.emplace(id, ActiveReview{json_member(job, "repo"), json_member(job, "number"), job_token});
  auto& tasks = context->review_tasks;
  // Only tasks that ended without error are dropped; a failed one stays so that stop_worker can
  // rethrow its error.
  std::erase_if(tasks, [](const Task& task) { return task.finished() && !task.error(); });
  tasks.emplace_back(executor, supervise_review_task(context, answer, id, job_token));
}

}  // namespace

Json worker_defaults(const Json& config) {
  const Json& worker = json_member(config, "worker");
  Json defaults = Json::object();
  for (const char* key : {"model", "effort", "subagents", "retry", "timeoutMs", "concurrency"}) {
    defaults[key] = json_member(worker, key);
  }
  return defaults;
}

// Reads the live state, so the caller must hold state_mutex.
Json next_job_request(const Json& defaults, const WorkerState& state) {
  Json active = Json::array();
  for (const auto& [id, review] : state.active) active.push_back(id);
  Json sessions = Json::object();
  for (const auto& [id, session] : state.sessions) sessions[id] = session;
  return Json{{"defaults", defaults}, {"active", std::move(active)}, {"sessions", std::move(sessions)}};
}

asio::awaitable<void> run_worker_loop(std::shared_ptr<WorkerContext> context) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  const Json defaults = worker_defaults(context->config);
  // Nothing is leased while an earlier run's review may still hold its session.
  const auto stopped = co_await (context->earlier_reviews_stopped.receiver().wait() || context->shutdown.cancelled());
  if (stopped.index() == 1) co_return;
  for (;;) {
    std::chrono::milliseconds wait = context->timing.lease_poll_interval;
    std::optional<Json> request;
    {
      auto guard = co_await context->state_mutex.lock();
      if (context->state.stopping) co_return;
      if (!context->state.draining && context->state.active.size() < concurrency_limit(context->config)) {
        // Set in the same locked section as the slot check, so that no other holder of the mutex
        // finds the request decided on but not yet marked.
        context->state.leasing = true;
        request = next_job_request(defaults, context->state);
      }
    }
    if (request) {
      std::exception_ptr failure;
      Json answer;
      try {
        answer = co_await send_worker_action(context, "next", std::move(*request), context->shutdown);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        auto guard = co_await context->state_mutex.lock();
        if (failure) {
          if (!context->state.stopping) write_stderr_line("Worker connection unavailable; reconnecting.");
          wait = context->timing.lease_retry_delay;
        } else if (answer.is_object()) {
          const Json& id = json_member(json_member(answer, "job"), "id");
          // A job already in active is refused because emplace would keep the old entry while a
          // second supervisor ran, and the first of the two to end would free the slot for both.
          if (!id.is_string() || !is_job_id(id.get_ref<const std::string&>()) ||
              context->state.active.contains(id.get<std::string>())) {
            write_stderr_line("Service returned an invalid or already active review job.");
            wait = context->timing.lease_retry_delay;
          } else {
            start_review(context, executor, answer, id.get<std::string>());
            // Asks again at once. With concurrency 3 and one active job, two leases can follow
            // each other without a pause; the next pass finds 3 active, sends nothing and waits
            // for the poll interval.
            wait = std::chrono::milliseconds(0);
          }
        }
        // Cleared under the same lock that put the job into active, so the worker never looks idle
        // between the two.
        context->state.leasing = false;
      }
      context->state_changed.notify_waiters();
      co_await write_worker_status(context);
    }
    if (context->shutdown.is_cancelled()) co_return;
    if (wait.count() == 0) continue;
    // The index follows the operand order: 0 is shutdown and ends the loop, while a wake or the
    // elapsed wait leads to another pass.
    auto woke = co_await (context->shutdown.cancelled() || context->lease_wake.wait() || sleep_for(wait));
    if (woke.index() == 0) co_return;
  }
}

asio::awaitable<void> supervise_review_task(std::shared_ptr<WorkerContext> context, Json answer, std::string job_id,
                                            CancellationToken job_token) {
  // Run as a Task of its own so that a failure is read from it after the join, and the slot is
  // freed either way.
  Task review(co_await asio::this_coro::executor, run_review_job(context, std::move(answer), job_token));
  co_await review.join();
  if (review.error()) {
    write_stderr_line("Review task stopped unexpectedly; its lease will be recovered by the service.");
  }
  {
    auto guard = co_await context->state_mutex.lock();
    context->state.active.erase(job_id);
  }
  context->state_changed.notify_waiters();
  co_await write_worker_status(context);
}

asio::awaitable<void> start_worker(std::shared_ptr<WorkerContext> context) {
  co_await write_worker_status(context);
  const auto executor = co_await asio::this_coro::executor;
  context->process_watch.emplace(executor, watch_review_processes(context));
  asio::co_spawn(executor, run_worker_loop(context), asio::detached);
  asio::co_spawn(executor, run_worker_maintenance(context), asio::detached);
  asio::co_spawn(executor, run_status_refresh(context), asio::detached);
}

asio::awaitable<void> stop_worker(std::shared_ptr<WorkerContext> context) {
  {
    auto guard = co_await context->state_mutex.lock();
    context->state.stopping = true;
    for (auto& [id, review] : context->state.active) review.job_token.cancel();
  }
  context->shutdown.cancel();
  // Every review has ended, and reported, before the last status is written.
  std::vector<Task> reviews = std::move(context->review_tasks);
  // The first failed review ends the stop with its error, so the steps after this loop run only
  // when each joined review ended normally.
  for (const Task& review : reviews) {
    co_await review.join();
    if (std::exception_ptr failure = review.error()) std::rethrow_exception(failure);
  }
  co_await wait_until_worker_idle(context);
  if (context->process_watch) co_await context->process_watch->join();
  co_await finish_review_process_record(context);
  co_await write_worker_status(context);
}

}  // namespace tarv
