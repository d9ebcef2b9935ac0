#include "cli/foreground_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancellation_token.hpp"
#include "async/notify.hpp"
#include "async/signals.hpp"
#include "cli/worker_drain.hpp"
#include "github/github_api.hpp"
#include "operations/update_drain.hpp"
#include "service/service_runtime.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/runtime_files.hpp"
#include "util/runtime_lock.hpp"
#include "util/version.hpp"
#include "worker/session_index.hpp"
#include "worker/worker_loop.hpp"
#include "worker/worker_status.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarv {

namespace {

// The signals of the running phase, in the order in which they are looked at
// when several have arrived: an interrupt or a stop (SIGHUP stops as SIGTERM
// does) wins over a drain request, and a pending undrain is seen before the
// drain in progress.
constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};

// Signals that have arrived and not yet been handled. Each signal has a
// listener task of its own, so that signals arriving together are all marked
// before the loop looks, and the loop takes them in its own order.
struct SignalEvents {
  std::array<bool, kSignals.size()> pending{};
  Notify wake;  // keeps a permit when the loop is not waiting
  CancellationToken stop;

  bool take(std::size_t index) { return std::exchange(pending[index], false); }
};

asio::awaitable<void> forward_signal(std::unique_ptr<SignalListener> listener, std::shared_ptr<SignalEvents> events,
                                     std::size_t index) {
  using namespace asio::experimental::awaitable_operators;
  while (true) {
    auto got = co_await (listener->next() || events->stop.cancelled());
    if (got.index() == 1) co_return;
    events->pending[index] = true;
    events->wake.notify_one();
  }
}

// Registers the signals in order; until now each had its default effect.
std::shared_ptr<SignalEvents> register_signals(const asio::any_io_executor& executor) {
  auto events = std::make_shared<SignalEvents>();
  std::array<std::unique_ptr<SignalListener>, kSignals.size()> listeners;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    listeners[i] = std::make_unique<SignalListener>(executor, std::vector<int>{kSignals[i]});
  }
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    asio::co_spawn(executor, forward_signal(std::move(listeners[i]), events, i), asio::detached);
  }
  return events;
}

// The drain's branch of the race against new signals. It never throws: a
// branch that throws leaves the race waiting for the other one, so the loop
// reads the outcome from the drain itself.
asio::awaitable<void> advance_drain(WorkerDrain& drain) {
  try {
    co_await drain.advance();
  } catch (...) {
  }
}

void remove_ignoring_errors(const fs::path& file) {
  // Removal is best effort: a file that stays is overwritten or reread by pid.
  ::unlink(file.c_str());
}

std::string role_of(const Json& config) { return json_str_field(config, "role"); }

// The worker's start up to its first status write: the checks and
// directories that must be in place, then the shared context.
std::shared_ptr<WorkerContext> prepare_worker(const Json& config, const fs::path& home) {
  Json worker_config = config;
  normalize_json_numbers(worker_config);
  const Json* worker = json_find(worker_config, "worker");
  const Json* concurrency = worker ? json_find(*worker, "concurrency") : nullptr;
  if (concurrency == nullptr || !json_is_non_negative_integer(*concurrency) || concurrency->get<std::uint64_t>() == 0) {
    throw Error("Worker concurrency must be positive");
  }
  SessionIndex sessions = index_review_sessions(home);
  const fs::path logs = home / "logs";
  std::error_code error;
  fs::create_directories(logs, error);
  if (error) throw OsError(error.value(), " at path " + logs.native());
  if (::chmod(system_path(logs), 0700) != 0) throw OsError(errno, " at path " + logs.native());
  auto context = std::make_shared<WorkerContext>(home, std::move(worker_config), std::move(sessions));
  context->runtime = make_worker_runtime();
  return context;
}

// The running phase: from ready.json to the signal that ends it (one that
// came during the start ends it at once). Throws what ends it abnormally.
asio::awaitable<void> run_until_stopped(const Json& config, const fs::path& home,
                                        const std::shared_ptr<WorkerContext>& worker,
                                        const std::shared_ptr<SignalEvents>& events) {
  using namespace asio::experimental::awaitable_operators;
  remove_ignoring_errors(home / kDrainedFile);
  remove_ignoring_errors(home / kUndrainedFile);
  write_json_file(home / kReadyFile, ready_document(::getpid(), kVersion));

  const std::string role = role_of(config);
  const char* label = role == "worker" ? "worker" : role == "service" ? "service" : "service and worker";
  std::printf("Tarv %s running. Press Ctrl-C to stop.\n", label);
  std::fflush(stdout);

  std::optional<WorkerDrain> drain;
  while (true) {
    if (events->take(0) || events->take(1) || events->take(2)) co_return;  // SIGINT, SIGTERM, SIGHUP
    if (events->take(3)) {                                                 // SIGUSR1
      if (!drain) drain.emplace(worker, home);
      continue;
    }
    if (events->take(4)) {  // SIGUSR2
      drain.reset();
      co_await apply_worker_undrain(worker, home);
      continue;
    }
    if (drain) {
      // Signals that arrived in the turn the drain finished were taken above:
      // a SIGUSR1 then found the drain in its slot and wrote nothing more.
      if (drain->failure()) std::rethrow_exception(drain->failure());
      if (drain->finished()) {
        drain.reset();
        continue;
      }
      co_await (events->wake.wait() || advance_drain(*drain));
      continue;
    }
    co_await events->wake.wait();
  }
}

// The service on its own thread, with the GitHub client built from `app`.
asio::awaitable<ServiceHandle> start_foreground_service(const Json& config, const fs::path& home) {
  std::optional<Json> app;
  if (const Json* found = json_find(config, "app"); found != nullptr && !found->is_null()) app = *found;
  std::shared_ptr<GitHubApi> github = new_github_client(std::move(app));
  co_return co_await start_service_thread(home, config, std::move(github), CancellationToken());
}

}  // namespace

asio::awaitable<void> run_foreground_runtime(Json config, fs::path home, RuntimeLockGuard held) {
  std::optional<RuntimeLockGuard> lock(std::move(held));
  // Signals are listened for from here on: one that comes while the service
  // or the worker starts (an upgraded store can take seconds to open) is kept
  // for the running phase, never dropped.
  const std::shared_ptr<SignalEvents> events = register_signals(co_await asio::this_coro::executor);
  struct StopListening {
    const std::shared_ptr<SignalEvents>& events;
    ~StopListening() { events->stop.cancel(); }
  } stop_listening{events};
  co_await clear_orphaned_update_drain(home, config, true);
  const std::string role = role_of(config);

  // The service first: the worker and ready.json come only once it listens.
  std::optional<ServiceHandle> service;
  if (role != "worker") service.emplace(co_await start_foreground_service(config, home));

  std::shared_ptr<WorkerContext> worker;
  if (role != "service") {
    std::exception_ptr start_failure;
    try {
      worker = prepare_worker(config, home);
      co_await start_worker(worker);
    } catch (...) {
      start_failure = std::current_exception();
    }
    if (start_failure) {
      // A running service is stopped first; its failure takes precedence.
      if (service) co_await stop_service_thread(*service);
      std::rethrow_exception(start_failure);
    }
  }

  std::exception_ptr failure;
  try {
    co_await run_until_stopped(config, home, worker, events);
  } catch (...) {
    failure = std::current_exception();
  }

  // Shutdown. The signal handlers stay installed, so signals that arrive from
  // here on are absorbed.
  events->stop.cancel();
  remove_ignoring_errors(home / kReadyFile);
  if (worker) {
    try {
      co_await stop_worker(worker);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    worker.reset();
  }
  if (service) {
    try {
      co_await stop_service_thread(*service);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  lock.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarv
