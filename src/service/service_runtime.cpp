#include "service/service_runtime.hpp"

#include <pthread.h>

#include <future>
#include <optional>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking_pool.hpp"
#include "service/catch_up.hpp"
#include "service/delivery_writer.hpp"
#include "service/records.hpp"
#include "service/service_loop.hpp"
#include "service/service_request.hpp"
#include "service/service_state.hpp"
#include "store/job_lease.hpp"
#include "store/store.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"

namespace tarv {

namespace asio = boost::asio;

namespace {

constexpr const char* kServiceThreadName = "tarv-service";

// A failure that is not one of ours (a fault in a task) still ends shutdown
// as an ordinary failure.
std::exception_ptr as_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error&) {
    return error;
  } catch (const std::exception& e) {
    return std::make_exception_ptr(Error(e.what()));
  } catch (...) {
    return std::make_exception_ptr(Error("Service task failed"));
  }
}

// The worker of a "both" machine is accepted by the worker API without
// pairing: its record carries the configured id and the digest of its token.
void write_local_worker(Store& store, const Json& config) {
  const Json& worker = json_member(config, "worker");
  const Json& token = json_member(worker, "token");
  const std::string record_id = json_str_field(worker, "id");
  store.with_lock([&](Connection& connection) {
    // The members set here are those the workers' reader checks, so a row
    // that lacks them (an older build's, with a plain token) is taken as it
    // is; one that is no JSON object stays as it is, for the operator.
    std::optional<Json> stored = select_record_object(connection, kWorkersKind, record_id);
    if (!stored && record_stored(connection, kWorkersKind, record_id)) return;
    Json record = stored.value_or(Json::object());
    json_set(record, "id", json_member(worker, "id"));
    json_set(record, kWorkerTokenDigestMember,
             token.is_string() ? Json(worker_token_digest(token.get_ref<const std::string&>())) : Json());
    // No plain token survives in the store, also from an older record.
    json_remove_member(record, "token");
    put_record(connection, kWorkersKind, record_id, record);
  });
}

std::uint16_t listen_port(const Json& config) {
  const Json* port = json_find(config, "port");
  auto value = port ? json_uint_in_range(*port, 0, 65535) : std::nullopt;
  if (!value) throw Error("Invalid port");
  return static_cast<std::uint16_t>(*value);
}

asio::awaitable<void> shut_down_server_on(CancellationToken token,
                                          std::shared_ptr<HttpServer> server) {
  co_await token.cancelled();
  server->shutdown();
}

asio::awaitable<void> serve_service_http(std::shared_ptr<HttpServer> server,
                                         std::shared_ptr<ServiceState> state) {
  // The watcher ends with the server even when no shutdown comes.
  CancellationToken watch = state->shutdown.child_token();
  asio::co_spawn(co_await asio::this_coro::executor, shut_down_server_on(watch, server),
                 asio::detached);
  // Named before the co_await: g++ 12 destroys a temporary of a co_await
  // expression twice.
  HttpHandler handler = [state](const HttpRequestHead& head, HttpBodyReader& body) {
    return handle_service_request(state, head, body);
  };
  std::exception_ptr failure;
  try {
    co_await server->serve(std::move(handler));
  } catch (...) {
    failure = std::current_exception();
  }
  watch.cancel();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> run_service(std::filesystem::path home, Json config,
                                  std::shared_ptr<GitHubApi> github, CancellationToken stop,
                                  std::promise<SocketAddress> start) {
  std::optional<StartedService> service;
  std::exception_ptr start_failure;
  try {
    service.emplace(co_await start_service(home, std::move(config), std::move(github)));
  } catch (...) {
    start_failure = std::current_exception();
  }
  if (start_failure) {
    // Reported only through the start-up result.
    start.set_exception(start_failure);
    co_return;
  }
  start.set_value(service->local_address);
  co_await stop.cancelled();
  co_await shut_down_service(*service);
}

void service_thread_main(std::filesystem::path home, Json config, std::shared_ptr<GitHubApi> github,
                         CancellationToken stop, std::promise<SocketAddress> start,
                         std::shared_ptr<ServiceThreadOutcome> outcome) {
  pthread_setname_np(pthread_self(), kServiceThreadName);
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (...) {
    start.set_exception(std::current_exception());
    return;
  }
  std::exception_ptr result;
  bool finished = false;
  asio::co_spawn(*io, run_service(std::move(home), std::move(config), std::move(github), stop, std::move(start)),
                 [&](std::exception_ptr error) {
                   result = error;
                   finished = true;
                 });
  try {
    // Tasks still alive once the service has ended (connections past their
    // deadline) are dropped with the runtime.
    while (!finished && io->run_one() > 0) {
    }
  } catch (...) {
    result = std::current_exception();
  }
  if (!result) return;
  try {
    std::rethrow_exception(result);
  } catch (const Error&) {
    outcome->failure = result;
  } catch (...) {
    outcome->panicked = true;
  }
}

bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

asio::awaitable<void> join_on_blocking_pool(std::thread thread) {
  auto join = [t = std::move(thread)]() mutable { t.join(); };
  co_await run_blocking(std::move(join));
}

}  // namespace

void recover_interrupted_jobs(Store& store, bool after_restore) {
  Json patch = Json::object();
  patch["state"] = job_state::kPaused;
  patch["autoRecover"] = !after_restore;
  patch["reason"] = after_restore ? "Backup restored. Resume after checking worker availability."
                                  : "Service restarted; waiting for the worker to reconnect.";
  std::vector<std::string_view> states = {job_state::kReviewing};
  if (after_restore) states.insert(states.end(), {job_state::kQueued, job_state::kRetrying});
  store.with_lock([&](Connection& connection) {
    // Only the jobs in those states, through the jobs_worker_state index.
    for (std::string_view interrupted : states) {
      for (const Json& job : select_job_summaries_in_state(connection, interrupted)) {
        update_leased_job(connection, json_str_field(job, "id"), patch, std::nullopt);
      }
    }
  });
}


ServiceHandle& ServiceHandle::operator=(ServiceHandle&& other) noexcept {
  if (this != &other) {
    if (thread.joinable()) {
      stop.cancel();
      thread.detach();
    }
    local_address = std::move(other.local_address);
    stop = other.stop;
    thread = std::move(other.thread);
    outcome = std::move(other.outcome);
  }
  return *this;
}

ServiceHandle::~ServiceHandle() {
  if (thread.joinable()) {
    stop.cancel();
    thread.detach();
  }
}

asio::awaitable<ServiceHandle> start_service_thread(std::filesystem::path home, Json config,
                                                    std::shared_ptr<GitHubApi> github,
                                                    CancellationToken stop) {
  std::promise<SocketAddress> start;
  auto start_result = start.get_future();
  ServiceHandle handle;
  handle.stop = stop;
  handle.outcome = std::make_shared<ServiceThreadOutcome>();
  try {
    handle.thread = std::thread(service_thread_main, std::move(home), std::move(config),
                                std::move(github), stop, std::move(start), handle.outcome);
  } catch (const std::system_error& e) {
    throw Error(e.code().message());
  }
  std::exception_ptr failure;
  try {
    auto wait_for_result = [result = std::move(start_result)]() mutable { return result.get(); };
    handle.local_address = co_await run_blocking(std::move(wait_for_result));
  } catch (const std::future_error&) {
    failure = std::make_exception_ptr(Error("channel closed"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return handle;
  // Our own wait was cancelled: the dropped handle stops and detaches the thread.
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  // The thread has ended, or ends now that start-up failed; its own outcome is dropped.
  co_await join_on_blocking_pool(std::move(handle.thread));
  std::rethrow_exception(failure);
}

asio::awaitable<void> stop_service_thread(ServiceHandle& handle) {
  handle.stop.cancel();
  if (!handle.thread.joinable()) co_return;
  auto outcome = handle.outcome;
  co_await join_on_blocking_pool(std::move(handle.thread));
  if (outcome->panicked) throw Error("Service runtime panicked");
  if (outcome->failure) std::rethrow_exception(outcome->failure);
}

// The store as the service starts on it: opened (an older store upgraded),
// the local worker's record written, jobs a stopped run left recovered.
std::shared_ptr<Store> open_service_store(const std::filesystem::path& home, const Json& config, Clock clock) {
  std::shared_ptr<Store> store = open_store(home / "service.sqlite", std::move(clock));
  const Json* role = json_find(config, "role");
  if (role != nullptr && role->is_string() && *role == "both") write_local_worker(*store, config);

  const auto restore_pending = home / "restore-pending.json";
  const bool after_restore = read_json_file(restore_pending).has_value();
  recover_interrupted_jobs(*store, after_restore);
  if (after_restore) {
    std::error_code ec;
    std::filesystem::remove(restore_pending, ec);
    if (ec) throw OsError(ec.value());
  }
  return store;
}

asio::awaitable<StartedService> start_service(const std::filesystem::path& home, Json config,
                                              std::shared_ptr<GitHubApi> github) {
  normalize_json_numbers(config);
  // The one clock of the service: the store stamps records with it too.
  Clock clock = now_ms;

  // The service listens first: /health answers while the store opens, which
  // for a store of an earlier build means building its new indexes (seconds
  // at a million jobs); every other request waits for the store.
  auto executor = co_await asio::this_coro::executor;
  auto server = HttpServer::listen(executor, json_str_field(config, "bind"), listen_port(config));
  StartedService service;
  service.local_address = server->local_address();
  json_set(config, "port", service.local_address.port);

  service.state = std::make_shared<ServiceState>();
  service.state->config = std::move(config);
  service.state->github = std::move(github);
  service.state->clock = clock;
  CompletionSender store_open;
  service.state->store_open = store_open.receiver();
  service.server_task.emplace(executor, serve_service_http(server, service.state));
  std::exception_ptr failure;
  // Named before the co_await: g++ 12 destroys a temporary of a co_await
  // expression twice.
  auto open = [home, config = service.state->config, clock] { return open_service_store(home, config, clock); };
  asio::awaitable<std::shared_ptr<Store>> opening = run_blocking(std::move(open));
  try {
    service.state->store = co_await std::move(opening);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Waiting requests find no store and are refused; the listener closes.
    store_open.finish();
    service.state->shutdown.cancel();
    co_await service.server_task->join();
    std::rethrow_exception(failure);
  }
  service.state->deliveries = std::make_shared<DeliveryWriter>(service.state->store);
  store_open.finish();
  service.background_tasks.emplace_back(executor, mark_upgraded_store(service.state));
  for (auto kind : {ServiceLoopKind::events, ServiceLoopKind::publications, ServiceLoopKind::retention}) {
    service.background_tasks.emplace_back(executor,
                                          run_service_loop(service.state, service.state->shutdown, kind));
  }
  const Json* catch_up = json_find(json_member(service.state->config, "catchUp"), "enabled");
  if (catch_up != nullptr && catch_up->is_boolean() && catch_up->get<bool>()) {
    // They do not observe the shutdown: each ends after its one catch-up.
    for (Json& repo : list_records(*service.state->store, kReposKind)) {
      service.background_tasks.emplace_back(executor, run_catch_up_task(service.state, std::move(repo)));
    }
  }
  co_return service;
}

asio::awaitable<void> shut_down_service(StartedService& service) {
  service.state->shutdown.cancel();
  std::exception_ptr first;
  co_await service.server_task->join();
  if (auto error = service.server_task->error()) first = as_failure(error);
  for (auto& task : service.background_tasks) {
    co_await task.join();
    if (auto error = task.error(); error && !first) first = as_failure(error);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace tarv
