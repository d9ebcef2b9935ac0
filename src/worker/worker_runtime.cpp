/*
 * Binds the worker's abstract steps to the real ones: each override moves its arguments into the
 * free function that does the work and awaits its result, so errors pass through unchanged. The
 * only state is the HTTP client, used by the service calls alone. Since these are member
 * coroutines that hold a plain `this`, whoever awaits one must keep the runtime alive until it
 * ends.
 */
#include "worker/worker_runtime.hpp"

#include "http/http_client.hpp"
#include "inspection/findings_check.hpp"
#include "inspection/pr_fetch.hpp"
#include "inspection/repo_guidance.hpp"
#include "provider/review_turn.hpp"
#include "worker/worker_api.hpp"

namespace tarv {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

http::ClientOptions client_options() {
  http::ClientOptions options;
  options.timeout = std::chrono::seconds(35);  // the whole request
  return options;
}

class RealWorkerRuntime final : public WorkerRuntime {
 public:
  // No redirect policy: a redirect comes back as an answer, so the worker's
  // token never leaves serviceUrl.
  RealWorkerRuntime() : client_(client_options()) {}

  // The `tarv::` prefix matters: unqualified, the name would find this member before the free
  // function.
  asio::awaitable<Json> call_worker_api(Json config, std::string action, Json body, CancellationToken cancel) override {
    co_return co_await tarv::call_worker_api(client_, std::move(config), std::move(action), std::move(body),
                                             std::move(cancel));
  }

  // The free function takes the token second, ahead of job and pull_request, so the arguments are
  // reordered here.
  asio::awaitable<Json> fetch_pull_request_source(fs::path home, Json job, Json pull_request,
                                                  std::string installation_token, CancellationToken cancel) override {
    co_return co_await tarv::fetch_pull_request_source(std::move(home), std::move(installation_token), std::move(job),
                                                       std::move(pull_request), std::move(cancel));
  }

  asio::awaitable<Json> read_repository_guidance(Json comparison) override {
    co_return co_await tarv::read_repository_guidance(std::move(comparison));
  }

  asio::awaitable<std::string> check_findings_against_diff(Json comparison, Json findings,
                                                           CancellationToken cancel) override {
    co_return co_await tarv::check_findings_against_diff(std::move(comparison), std::move(findings),
                                                         std::move(cancel));
  }

  // Here home moves behind guidance, and cancel goes ahead of the two sinks. Job, comparison and
  // guidance are all Json, so swapping them would still compile.
  asio::awaitable<Json> run_provider_turn(fs::path home, Json job, Json comparison, Json guidance,
                                          SessionSink session_sink, ProgressSink progress_sink,
                                          CancellationToken cancel) override {
    co_return co_await run_classified_review_turn(std::move(job), std::move(comparison), std::move(guidance),
                                                  std::move(home), std::move(cancel), std::move(session_sink),
                                                  std::move(progress_sink));
  }

 private:
  http::Client client_;
};

}  // namespace

// Each call makes a separate runtime with its own client; sharing one means sharing the pointer.
std::shared_ptr<WorkerRuntime> make_worker_runtime() { return std::make_shared<RealWorkerRuntime>(); }

}  // namespace tarv
