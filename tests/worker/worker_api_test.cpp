/*
 * Tests the worker's side of its conversation with the service at three levels.
 * check_worker_response is given answers directly, call_worker_api posts to a fake HTTP service,
 * and send_worker_action and send_job_action run over a scripted runtime that records what reaches
 * it. Most failures are compared by their message, because the text is what tells a refused answer
 * from a service error or a cancellation. The sending tests also read the status file in the home
 * directory, which shows when the connection state was written.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_support.hpp"
#include "fakes/routed_http_server.hpp"
#include "http/http_client.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "worker/worker_api.hpp"
#include "worker/worker_fixtures.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::error_message_of;
using test::FakeRequest;
using test::FakeResponse;
using test::next_answer;
using test::run_async;
using test::worker_config;

const std::string kLeaseSession = "0123abcd-0123-4567-89ab-0123456789ab";

// The address is a placeholder: the check works on the answer it is handed, and no service is
// running here.
std::string check_error(std::string_view action, const Json& answer) {
  return error_message_of([&] { check_worker_response(worker_config("http://x"), action, answer); });
}

TEST(WorkerApiCheck, AcceptsAndRefusesAnswersByAction) {
  const std::string invalid = "Tarv service returned an invalid worker response";
  // Starts from an answer that is accepted as it stands and replaces one field of the job, so a
  // refusal can only come from that field.
  auto with_job = [](const char* key, Json value) {
    Json answer = next_answer("job-1");
    answer["job"][key] = std::move(value);
    return answer;
  };
  // Removing a key differs from setting it to null: a job without a lease is accepted below, while
  // a lease of null is refused.
  auto without_job_key = [](const char* key) {
    Json answer = next_answer("job-1");
    json_remove_member(answer["job"], key);
    return answer;
  };
  struct Case {
    const char* name;
    const char* action;
    Json answer;
    // The value "?" stands for some error other than the general one, for cases whose exact
    // wording belongs to another check.
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"no job", "next", nullptr, ""},
      {"a job", "next", next_answer("job-1"), ""},
      {"empty object", "next", Json::object(), invalid},
      {"upper-case session", "next", with_job("session", "0123ABCD-0123-4567-89AB-0123456789AB"), invalid},
      {"lower-case session", "next", with_job("session", kLeaseSession), ""},
      {"id of 101 characters", "next", with_job("id", std::string(101, 'a')), invalid},
      {"id with a dot", "next", with_job("id", "job.1"), invalid},
      {"null lease", "next", with_job("lease", nullptr), invalid},
      {"no lease", "next", without_job_key("lease"), ""},
      {"state with a capital", "next", with_job("state", "Reviewing"), invalid},
      {"retries 1.5", "next", with_job("retries", 1.5), ""},
      {"reason null", "next", with_job("reason", nullptr), ""},
      {"bad comparison", "next", with_job("comparison", Json{{"head", "a"}}), invalid},
      {"invalid settings", "next",
       with_job("settings", Json{{"model", nullptr}, {"effort", "enormous"}, {"subagents", nullptr},
                                 {"retry", nullptr}, {"timeoutMs", 0}}),
       "?"},
      {"invalid report", "next", with_job("report", Json{{"summary", 1}}), "Invalid final review report"},
      {"pr without user", "next",
       [] {
         Json answer = next_answer("job-1");
         json_remove_member(answer["pr"], "user");
         return answer;
       }(),
       invalid},
      {"heartbeat cancel as text", "heartbeat", Json{{"cancel", "yes"}}, invalid},
      {"heartbeat with more keys", "heartbeat", Json{{"cancel", false}, {"extra", 1}}, ""},
      {"progress not an object", "progress", Json::array(), invalid},
      {"ping", "ping", Json{{"ok", false}, {"id", "w"}}, ""},
      {"maintenance", "maintenance",
       Json{{"retentionDays", 7}, {"jobs", Json::array({Json{{"id", "j"}, {"state", "completed"}, {"updatedAt", 1},
                                                             {"session", kLeaseSession}}})}},
       ""},
      {"maintenance, job without state", "maintenance",
       Json{{"retentionDays", 7}, {"jobs", Json::array({Json{{"id", "j"}, {"updatedAt", 1}}})}}, invalid},
      {"unknown action", "pause", Json::object(), "Unknown worker action: pause"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_worker_response(worker_config("http://x"), c.action, c.answer));
    } else if (c.error == "?") {
      // The text must be present and must differ from the general message, which shows that the
      // more specific error was passed through and not replaced.
      std::string error = check_error(c.action, c.answer);
      EXPECT_FALSE(error.empty());
      EXPECT_NE(error, invalid);  // the configuration check's own text
    } else {
      EXPECT_EQ(check_error(c.action, c.answer), c.error);
    }
  }
}

TEST(WorkerApiCheck, NormalisesNumbersOfTheAnswer) {
  Json answer = next_answer("job-1");
  // Stored as a floating-point number, as a JSON text with 2.0 would be.
  answer["job"]["retries"] = 2.0;
  Json checked = check_worker_response(worker_config("http://x"), "next", answer);
  // The type needs its own check, because the comparison with 2 on the next line would also hold
  // for 2.0.
  EXPECT_TRUE(checked["job"]["retries"].is_number_integer());
  EXPECT_EQ(checked["job"]["retries"], 2);
}

// One call through a client with the given time limit.
Json call(const Json& config, const std::string& action, Json body, CancellationToken cancel = {},
          std::chrono::milliseconds timeout = 10s) {
  // A new client for each call lets the time limit vary and shares no connection between calls. It
  // stays on this stack frame until run_async has returned, so the coroutine can use it
  // throughout.
  http::ClientOptions options;
  options.timeout = timeout;
  http::Client client(options);
  return run_async(call_worker_api(client, config, action, std::move(body), std::move(cancel)));
}

TEST(WorkerApiCall, PostsTheBodyWithTheWorkerTokenToTheTrimmedAddress) {
  test::RoutedHttpServer service;
  service.route("POST", "/worker/next", FakeResponse::json(200, next_answer("job-1")));
  // The service address ends in three slashes here; the recorded target "/worker/next" shows that
  // they are removed before the action's path is added.
  Json answer = call(worker_config(service.url() + "///"), "next", Json{{"defaults", 1}});
  EXPECT_EQ(answer["job"]["id"], "job-1");
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/worker/next");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + test::kWorkerToken);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"defaults":1})");
}

TEST(WorkerApiCall, FailuresCarryTheServiceTextOrTheStatus) {
  test::RoutedHttpServer service;
  service.route("POST", "/worker/heartbeat", FakeResponse::json(400, Json{{"error", "Review ownership lost"}}));
  // The text sits under "message" and not "error", so the failure falls back to the status code
  // and reason.
  service.route("POST", "/worker/progress", FakeResponse::json(502, Json{{"message", "x"}}));
  // The body fails to parse at its first character, "<". The expected message gives only that
  // position, so a credential echoed by a proxy page does not reach the error text.
  service.route("POST", "/worker/session", test::text_response(502, "<html>Bearer SECRET</html>", "text/html"));
  // This route would answer with success, so the failures expected for "report" further down must
  // come from the incomplete configuration.
  service.route("POST", "/worker/report", FakeResponse::json(200, Json{{"ok", true}}));
  const Json config = worker_config(service.url());
  auto failure = [&](const std::string& action) {
    return error_message_of([&] { call(config, action, Json::object()); });
  };
  EXPECT_EQ(failure("heartbeat"), "Review ownership lost");
  EXPECT_EQ(failure("progress"), "Tarv service returned 502 Bad Gateway");
  EXPECT_EQ(failure("session"), "Invalid JSON at line 1, column 1");  // never the body's bytes

  Json no_url = config;
  json_remove_member(no_url, "serviceUrl");
  Json no_token = config;
  json_remove_member(no_token["worker"], "token");
  // Drops the three requests recorded so far; the final check on an empty list then proves that
  // neither incomplete configuration led to a request.
  service.clear_requests();
  for (const Json& bad : {no_url, no_token}) {
    EXPECT_EQ(error_message_of([&] { call(bad, "report", Json::object()); }),
              "Tarv service returned an invalid worker response");
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST(WorkerApiCall, FollowsNoRedirectSoTheTokenStaysWithTheService) {
  test::RoutedHttpServer elsewhere;
  // A null answer to "next" is valid and means no job, so following the redirect would end without
  // an error and the expected 307 message would be missed.
  elsewhere.route("POST", "/worker/next", FakeResponse::json(200, nullptr));
  test::RoutedHttpServer service;
  // Status 307 asks a client to repeat the same method and body at the new address, which makes it
  // the redirect most likely to carry a POST along.
  FakeResponse moved = FakeResponse::json(307, Json::object());
  moved.headers.emplace_back("Location", elsewhere.url() + "/worker/next");
  service.route("POST", "/worker/next", moved);
  EXPECT_EQ(error_message_of([&] { call(worker_config(service.url()), "next", Json::object()); }),
            "Tarv service returned 307 Temporary Redirect");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(WorkerApiCall, CancellationAndTheTimeLimitEndTheCall) {
  test::RoutedHttpServer service;
  FakeResponse slow = FakeResponse::json(200, Json{{"ok", true}});
  // Longer than the 3 s allowed for the whole test, so waiting for even one of these answers fails
  // the last check.
  slow.delay = 5s;
  service.route("POST", "/worker/heartbeat", slow);
  const Json config = worker_config(service.url());

  CancellationToken cancel;
  asio::io_context io;
  asio::steady_timer timer(io, 50ms);
  // The timer lives on the same io_context that drives the call, so the cancellation fires after
  // 50 ms while the answer is still outstanding.
  timer.async_wait([&](auto) { cancel.cancel(); });
  http::Client client;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_message_of([&] { run_async(io, call_worker_api(client, config, "heartbeat", {}, cancel)); }),
            "Worker request cancelled");
  // The token is already cancelled when this call begins; it must end with the same message as one
  // cancelled halfway.
  EXPECT_EQ(error_message_of([&] { call(config, "heartbeat", {}, cancel); }), "Worker request cancelled");

  // A fresh token leaves the client's 100 ms limit as the only thing that can end this call. Its
  // wording is left open and only its presence is checked.
  EXPECT_FALSE(error_message_of([&] { call(config, "heartbeat", {}, {}, 100ms); }).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// A runtime whose service calls answer from a list of outcomes.
class ScriptedRuntime : public WorkerRuntime {
 public:
  // These three lists grow together, one entry per service call, so the same index in each
  // describes the same call.
  std::vector<std::string> actions;
  std::vector<Json> bodies;
  std::vector<bool> cancelled;
  bool fail = false;

  asio::awaitable<Json> call_worker_api(Json, std::string action, Json body, CancellationToken cancel) override {
    actions.push_back(action);
    bodies.push_back(body);
    cancelled.push_back(cancel.is_cancelled());
    // Thrown after the recording, so a failed call still appears in the lists. Inside a coroutine
    // the exception surfaces where the result is awaited.
    if (fail) throw Error("down");
    co_return Json::object();
  }
  // The remaining steps return at once with empty results, since the tests below exercise only the
  // service calls.
  asio::awaitable<Json> fetch_pull_request_source(fs::path, Json, Json, std::string, CancellationToken) override {
    co_return nullptr;
  }
  asio::awaitable<Json> read_repository_guidance(Json) override { co_return nullptr; }
  asio::awaitable<std::string> check_findings_against_diff(Json, Json, CancellationToken) override { co_return ""; }
  asio::awaitable<Json> run_provider_turn(fs::path, Json, Json, Json, SessionSink, ProgressSink,
                                          CancellationToken) override {
    co_return nullptr;
  }
};

TEST(WorkerApiSend, ConnectionStateRewritesTheStatusOnlyWhenItChanges) {
  test::TempDir home;
  auto context = std::make_shared<WorkerContext>(home.path(), worker_config("http://x"), SessionIndex{});
  auto runtime = std::make_shared<ScriptedRuntime>();
  context->runtime = runtime;
  const fs::path status = home.path() / "worker-status.json";

  runtime->fail = true;
  EXPECT_EQ(error_message_of([&] { run_async(send_worker_action(context, "next", {}, {})); }), "down");
  EXPECT_EQ(read_json_file(status).value()["connection"], "unavailable");
  // Deleting the file makes a second write visible: the next call fails in the same way, so the
  // state stays "unavailable" and the file must not come back.
  fs::remove(status);
  EXPECT_FALSE(error_message_of([&] { run_async(send_worker_action(context, "next", {}, {})); }).empty());
  EXPECT_FALSE(fs::exists(status)) << "an equal outcome writes nothing";
  runtime->fail = false;
  // The first success after failures is a change of state, so the file is written again, now with
  // "connected".
  run_async(send_worker_action(context, "next", {}, {}));
  EXPECT_EQ(read_json_file(status).value()["connection"], "connected");
}

TEST(WorkerApiSend, JobActionsCarryIdAndLeaseAndOutliveTheShutdown) {
  test::TempDir home;
  auto context = std::make_shared<WorkerContext>(home.path(), worker_config("http://x"), SessionIndex{});
  auto runtime = std::make_shared<ScriptedRuntime>();
  context->runtime = runtime;
  // Cancelled before anything is sent. The token recorded for both calls must still be
  // uncancelled, so job actions must not be handed the shutdown token.
  context->shutdown.cancel();
  // The body has an id of its own, and it wins over the job's: the service receives "ignored" and
  // not "job-1", while the lease is still taken from the job.
  run_async(send_job_action(context, test::leased_job("job-1"), "session",
                            Json{{"session", kLeaseSession}, {"id", "ignored"}}));
  Json job_without_lease = test::leased_job("job-2");
  json_remove_member(job_without_lease, "lease");
  // With a null body only the id and lease are sent, and a lease missing from the job goes out as
  // an explicit null.
  run_async(send_job_action(context, job_without_lease, "heartbeat", nullptr));
  ASSERT_EQ(runtime->bodies.size(), 2u);
  EXPECT_EQ(runtime->bodies[0].dump(), R"({"id":"ignored","lease":"lease-job-1","session":")" + kLeaseSession + R"("})");
  EXPECT_EQ(runtime->bodies[1].dump(), R"({"id":"job-2","lease":null})");
  EXPECT_EQ(runtime->cancelled, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace tarv
