// Shared material of the worker tests: a configuration pointing at a test
// service, and the answers that service gives.
#pragma once

#include <string>

#include "config/initial_config.hpp"
#include "util/json.hpp"

namespace tarv::test {

inline constexpr const char* kWorkerToken = "wtok-0123456789abcdef";
// Unlike the worker token this one is not in the configuration; it arrives with each answer that
// carries a job.
inline constexpr const char* kInstallationToken = "inst-0123456789abcdef";

// Returns a fresh value each time, so a test can change or remove members without affecting
// another. Starting from initial_config keeps the other settings at their defaults.
inline Json worker_config(const std::string& service_url) {
  Json config = initial_config("/srv/tarv");
  config["serviceUrl"] = service_url;
  config["worker"]["token"] = kWorkerToken;
  config["worker"]["concurrency"] = 2;
  return config;
}

// The lease is derived from the id, so "job-1" holds "lease-job-1" and tests can tell which job a
// request was made for. The null session means that no provider session has been recorded yet.
inline Json leased_job(const std::string& id) {
  return Json{{"id", id},        {"key", "o/r#7"},     {"repo", "o/r"},        {"head", std::string(40, 'a')},
              {"target", "main"}, {"worker", "w1"},     {"number", 7},          {"priority", 0},
              {"resumeEpoch", 0},  {"createdAt", 1},     {"updatedAt", 2},       {"retries", 0},
              {"nextAt", 0},       {"manual", false},    {"restart", false},     {"state", "reviewing"},
              {"session", nullptr}, {"lease", "lease-" + id}};
}

// The pull request agrees with the job from leased_job: number 7, target main, and a head of forty
// "a". A test that changes one side must change the other too if the two are meant to match.
inline Json next_answer(const std::string& id) {
  Json pr = {{"number", 7},
             {"state", "open"},
             {"draft", false},
             {"user", {{"login", "alice"}}},
             {"head", {{"sha", std::string(40, 'a')}}},
             {"base", {{"sha", std::string(40, 'b')}, {"ref", "main"}}},
             {"title", "Change"},
             {"body", nullptr}};
  return Json{{"token", kInstallationToken}, {"job", leased_job(id)}, {"pr", pr}, {"repo", {{"name", "o/r"}}}};
}

}  // namespace tarv::test

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notify.hpp"
#include "fakes/routed_http_server.hpp"
#include "test_support.hpp"
#include "http/http_client.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "worker/worker_api.hpp"
#include "worker/worker_context.hpp"

namespace tarv::test {

// Waits, in steps of 5 ms, until the condition holds; fails after the limit.
inline boost::asio::awaitable<void> eventually(const std::function<bool()>& condition,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Bound to the executor of the awaiting coroutine, so the waiting leaves its thread free to run
  // the work that makes the condition true.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds returns without
  // suspending, whatever the limit. The limit can be overrun by about one step, as it is looked at
  // only between waits.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) throw Error("condition not reached in time");
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Suspends only the calling coroutine; other work on the same executor goes on, which a sleeping
// thread would prevent.
inline boost::asio::awaitable<void> pause_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The fingerprint is computed from the files given, so changed guidance should be built anew here;
// editing "files" in place would leave the old fingerprint behind.
inline Json guidance_of(const Json& files) {
  return Json{{"files", files}, {"fingerprint", sha256_hex_of_json(files)}};
}

inline Json one_finding_report() {
  return Json{{"summary", "One thing."},
              {"findings", Json::array({Json{{"path", "a.txt"},
                                             {"line", 2},
                                             {"title", "Bug"},
                                             {"body", "Wrong."},
                                             {"severity", "high"}}})}};
}

// The worker's steps for tests: the service calls go over HTTP to a routed
// fake service; git and the provider are scripted and counted.
class ScriptedRuntime : public WorkerRuntime {
 public:
  explicit ScriptedRuntime(std::chrono::milliseconds timeout = std::chrono::seconds(5))
      : client_([timeout] {
          http::ClientOptions options;
          options.timeout = timeout;
          return options;
        }()) {}

  // The commits fit next_answer: head is the pull request's head (forty "a") and targetSha its
  // base sha (forty "b"). The base here is a third commit, forty "c", so mixing up base and
  // targetSha shows.
  Json comparison = Json{{"dir", "/nowhere"},         {"head", std::string(40, 'a')}, {"base", std::string(40, 'c')},
                         {"target", "main"},          {"targetSha", std::string(40, 'b')}};
  Json guidance = guidance_of(Json::array({Json{{"path", "AGENTS.md"}, {"text", "Be kind."}}}));
  Json report = one_finding_report();
  bool hold_reviews = false;  // the provider turn waits for `release` or cancellation
  Notify release;
  // Runs inside the turn, with the callbacks below set.
  std::function<boost::asio::awaitable<void>()> on_provider_turn;
  // Both sinks are set only while a provider turn runs and are empty before and after it, so a
  // test should call them from on_provider_turn or during a held turn.
  SessionSink session_sink;
  ProgressSink progress_sink;

  // Plain integers without a lock: read them on the thread that runs the coroutines, or after that
  // has finished.
  int fetches = 0, guidance_reads = 0, provider_turns = 0, findings_checks = 0;
  std::vector<Json> guidance_comparisons;

  boost::asio::awaitable<Json> call_worker_api(Json config, std::string action, Json body,
                                               CancellationToken cancel) override {
    // The namespace is needed because the plain name would find this member function, which hides
    // the free one.
    co_return co_await tarv::call_worker_api(client_, std::move(config), std::move(action), std::move(body),
                                             std::move(cancel));
  }
  boost::asio::awaitable<Json> fetch_pull_request_source(std::filesystem::path, Json, Json, std::string,
                                                         CancellationToken) override {
    ++fetches;
    // Read when the step runs, so a test can replace the member between two jobs and the later one
    // gets the new value.
    co_return comparison;
  }
  boost::asio::awaitable<Json> read_repository_guidance(Json at) override {
    ++guidance_reads;
    guidance_comparisons.push_back(at);
    co_return guidance;
  }
  boost::asio::awaitable<std::string> check_findings_against_diff(Json, Json, CancellationToken) override {
    ++findings_checks;
    co_return "+++ b/a.txt\n@@ -0,0 +2,1 @@\n+x\n";
  }
  boost::asio::awaitable<Json> run_provider_turn(std::filesystem::path, Json, Json, Json, SessionSink sessions,
                                                 ProgressSink progress, CancellationToken cancel) override {
    using namespace boost::asio::experimental::awaitable_operators;
    // Counted before the hook, the hold and the cancellation check, so an interrupted turn is
    // included. A turn then runs in that order and ends with the current report.
    ++provider_turns;
    session_sink = sessions;
    progress_sink = progress;
    // The callbacks hold the context, which holds this runtime: let go of
    // them when the turn ends.
    struct Release {
      // A destructor does this because the turn can also end by an exception, from the hook or
      // from the cancellation below, and the cleanup must happen then too.
      ScriptedRuntime* self;
      ~Release() { self->session_sink = nullptr, self->progress_sink = nullptr; }
    } release_sinks{this};
    if (on_provider_turn) co_await on_provider_turn();
    if (hold_reviews) {
      auto released = release.notified();
      // The wait ends with whichever side finishes first, and the other is cancelled.
      co_await (cancel.cancelled() || released.wait());
    }
    // Being woken does not tell which side won, so the token is asked. The check also covers a
    // cancellation made inside on_provider_turn when nothing is held.
    if (cancel.is_cancelled()) throw Error("Interrupted");
    co_return report;
  }

 private:
  http::Client client_;
};

// A worker API on loopback: each action answers through its handler (run on
// the server's thread), and every request is recorded.
class FakeWorkerService {
 public:
  using Handler = std::function<Json(const Json& body)>;

  // Gives the listed actions an answer up front, so a test sets only those it cares about. "next"
  // answers null, meaning no job, and maintenance gets its own shape because its answer needs
  // retentionDays and jobs.
  FakeWorkerService() {
    for (const char* action : {"next", "heartbeat", "session", "progress", "comparison", "report", "failed"}) {
      // Captured as a std::string, so that the comparison below compares characters; with two char
      // pointers it would compare addresses.
      on(action, [action = std::string(action)](const Json&) {
        return action == "next" ? Json(nullptr) : Json{{"ok", true}};
      });
    }
    on("maintenance", [](const Json&) { return Json{{"retentionDays", 7}, {"jobs", Json::array()}}; });
  }

  // Handlers receive the parsed body and their result goes out with status 200; use fail for an
  // error status. What a handler shares with the test thread needs its own synchronisation.
  void on(const std::string& action, Handler handler) {
    server_.route("POST", "/worker/" + action, [handler = std::move(handler)](const FakeRequest& request) {
      return FakeResponse::json(200, handler(parse_json(request.body)));
    });
  }
  void fail(const std::string& action, unsigned status = 503) {
    // The "error" member is what the caller reports, so a call fails with "Service down" and not
    // with the status line.
    server_.route("POST", "/worker/" + action, FakeResponse::json(status, Json{{"error", "Service down"}}));
  }

  std::string url() const { return server_.url(); }

  // The bodies posted for one action, in order.
  std::vector<Json> bodies(const std::string& action) const {
    std::vector<Json> found;
    for (const FakeRequest& request : server_.requests()) {
      if (request.path == "/worker/" + action) found.push_back(parse_json(request.body));
    }
    return found;
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> found;
    // Cuts off "/worker/", which is 8 characters: "/worker/next" gives "next". A path shorter than
    // that would throw.
    for (const FakeRequest& request : server_.requests()) found.push_back(request.path.substr(8));
    return found;
  }

 private:
  RoutedHttpServer server_;
};

// A worker context over a fresh home (with `logs`), the fake service and the
// scripted steps.
struct WorkerHarness {
  // The order of these members matters: the constructor needs the home's path and the service's
  // address for the context, and on destruction the harness drops its context and runtime before
  // the service and the directory go.
  TempDir home;
  FakeWorkerService service;
  std::shared_ptr<ScriptedRuntime> runtime = std::make_shared<ScriptedRuntime>();
  std::shared_ptr<WorkerContext> context;

  explicit WorkerHarness(SessionIndex sessions = {}) {
    // Must exist beforehand, because appending to a job's log fails without the directory and does
    // not create it.
    std::filesystem::create_directory(home.path() / "logs");
    context = std::make_shared<WorkerContext>(home.path(), worker_config(service.url()), std::move(sessions));
    context->runtime = runtime;
  }
};

}  // namespace tarv::test
