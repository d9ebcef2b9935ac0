#include "worker/worker_status.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.hpp"
#include "async/sleep.hpp"
#include "output/command_text.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;

namespace tarv {

Json worker_status_document(const WorkerState& state, std::int64_t pid, std::int64_t updated_at) {
  Json active = Json::array();
  for (const auto& [id, review] : state.active) {
    active.push_back({{"id", id},
                      {"repo", review.repo},
                      {"number", review.number},
                      {"state", review.job_token.is_cancelled() ? "stopping" : "reviewing"}});
  }
  const char* run_state = state.stopping ? "stopped" : state.draining ? "draining" : "running";
  return Json{{"version", 1},
              {"pid", pid},
              {"updatedAt", updated_at},
              {"state", run_state},
              {"connection", state.stopping ? std::string("stopped") : state.connection},
              {"active", std::move(active)}};
}

asio::awaitable<void> write_worker_status(std::shared_ptr<WorkerContext> context) {
  // Held across the write, so that writers never interleave and the file
  // always holds the last writer's snapshot.
  auto guard = co_await context->state_mutex.lock();
  Json document = worker_status_document(context->state, ::getpid(), now_ms());
  // The write syncs the disk, so it runs on the blocking pool and leases and
  // heartbeats never wait for it. The job owns the lock: a caller whose wait
  // is cancelled leaves it held until the write is done.
  auto write = [guard = std::move(guard), path = context->home / "worker-status.json",
                document = std::move(document)]() mutable {
    try {
      write_json_file(path, document);
    } catch (const std::exception&) {
      // The error itself is dropped: the next event or refresh tries again.
      write_stderr_line("Worker status could not be saved; inspect local file permissions.");
    }
    guard.unlock();
  };
  co_await run_blocking(std::move(write));
}

asio::awaitable<void> run_status_refresh(std::shared_ptr<WorkerContext> context) {
  while (!context->shutdown.is_cancelled()) {
    const bool slept = co_await sleep_unless_cancelled(context->timing.status_refresh_interval, context->shutdown);
    if (!slept) co_return;
    co_await write_worker_status(context);
  }
}

asio::awaitable<void> wait_until_worker_idle(std::shared_ptr<WorkerContext> context) {
  while (true) {
    // Registered before looking, so that a change between the look and the
    // wait still wakes us.
    Notify::Notified changed = context->state_changed.notified();
    {
      auto guard = co_await context->state_mutex.lock();
      if (!context->state.leasing && context->state.active.empty()) co_return;
    }
    co_await changed.wait();
  }
}

bool read_worker_status(const std::filesystem::path& home) {
  std::optional<std::uint32_t> pid = check_process_identity(home / "runtime.lock");
  if (!pid) return false;
  Json document = read_json_file(home / "worker-status.json").value_or(Json::object());
  if (!pid_alive(static_cast<std::int32_t>(*pid))) return false;
  const Json* recorded = json_find(document, "pid");
  if (recorded == nullptr || !recorded->is_number_integer()) return false;
  if (recorded->is_number_unsigned()) return recorded->get<std::uint64_t>() == *pid;
  return recorded->get<std::int64_t>() == static_cast<std::int64_t>(*pid);
}

}  // namespace tarv
