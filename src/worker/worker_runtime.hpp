// The worker's one way to the service, git and the provider. Every worker
// task goes through this object, so tests can put their own steps in its
// place.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "provider/exec_events.hpp"
#include "util/json.hpp"

namespace tarv {

class WorkerRuntime {
 public:
  virtual ~WorkerRuntime() = default;

  // One worker API call; the checked answer.
  virtual boost::asio::awaitable<Json> call_worker_api(Json config, std::string action, Json body,
                                                       CancellationToken cancel) = 0;
  // The comparison object of the job's fetched sources.
  virtual boost::asio::awaitable<Json> fetch_pull_request_source(std::filesystem::path home, Json job,
                                                                 Json pull_request, std::string installation_token,
                                                                 CancellationToken cancel) = 0;
  virtual boost::asio::awaitable<Json> read_repository_guidance(Json comparison) = 0;
  // The diff sent with the report as its `patch`.
  virtual boost::asio::awaitable<std::string> check_findings_against_diff(Json comparison, Json findings,
                                                                          CancellationToken cancel) = 0;
  // The final report of one provider turn; failures come out as ProviderError.
  virtual boost::asio::awaitable<Json> run_provider_turn(std::filesystem::path home, Json job, Json comparison,
                                                         Json guidance, SessionSink session_sink,
                                                         ProgressSink progress_sink, CancellationToken cancel) = 0;
};

// The real steps, sharing one HTTP client for the service.
std::shared_ptr<WorkerRuntime> make_worker_runtime();

}  // namespace tarv
