// The service's own thread "tarv-service": start-up in its fixed order (store,
// the local worker's record, recovery of interrupted jobs, the listener), the
// report of the start-up result to the caller, and the shutdown.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "async/task.hpp"
#include "service/http_server.hpp"
#include "util/json.hpp"

namespace tarv {

class GitHubApi;
struct ServiceState;

// How the service thread ended, read once it has been joined.
struct ServiceThreadOutcome {
  std::exception_ptr failure;  // run_service's failure, if any
  bool panicked = false;       // ended by an exception that is no tarv::Error
};

// What the caller holds for a started service. Dropping it without
// stop_service_thread raises the stop signal and detaches the thread.
struct ServiceHandle {
  SocketAddress local_address;
  CancellationToken stop;
  std::thread thread;  // not joinable once joined
  std::shared_ptr<ServiceThreadOutcome> outcome;

  ServiceHandle() = default;
  ServiceHandle(ServiceHandle&&) noexcept = default;
  ServiceHandle& operator=(ServiceHandle&&) noexcept;
  ~ServiceHandle();
};

// Starts the thread and waits (on the blocking pool, not on the caller's
// thread) for its start-up result: the listener's address, or the start-up
// error ("channel closed" when the thread ended without a result).
boost::asio::awaitable<ServiceHandle> start_service_thread(std::filesystem::path home, Json config,
                                                           std::shared_ptr<GitHubApi> github,
                                                           CancellationToken stop);

// Raises the stop signal and waits for the thread on the blocking pool. Gives
// the thread's result; "Service runtime panicked" when it ended by a fault.
boost::asio::awaitable<void> stop_service_thread(ServiceHandle& handle);

class Store;

// Reviews cut off by the last stop wait for their worker ("paused", to be
// recovered); after a restore nothing resumes until the operator acts, queued
// and retrying jobs included.
void recover_interrupted_jobs(Store& store, bool after_restore);

// The parts of a started service.
struct StartedService {
  std::shared_ptr<ServiceState> state;
  SocketAddress local_address;
  std::optional<Task> server_task;
  std::vector<Task> background_tasks;
};

// Start-up on the current executor; any failure ends it with that failure.
boost::asio::awaitable<StartedService> start_service(const std::filesystem::path& home, Json config,
                                                     std::shared_ptr<GitHubApi> github);

// Raises the shutdown signal and waits for the server, then for every
// background task in start order; gives the first failure.
boost::asio::awaitable<void> shut_down_service(StartedService& service);

}  // namespace tarv
