// The service started by `tarv run` on 127.0.0.1 with a temporary home, driven
// over loopback as GitHub, the administrative client and workers drive it.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/raw_http.hpp"
#include "service_fixture.hpp"
#include "fakes/tarv_process.hpp"
#include "github/github_error.hpp"
#include "service/service_request.hpp"
#include "service/records.hpp"
#include "service/service_runtime.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarv {
namespace {

using test::error_body;
using test::expect_answer;
using test::HeaderList;
using test::kAdminToken;
using test::kSecret;
using test::kWorkerToken;
using test::RawHttpConnection;
using test::RawResponse;
using test::ServiceTest;
using test::signature_of;

// Paths must match exactly once the query string is cut off, so "/health?probe=1" answers like
// "/health" while "/health/" is not found. The two token-guarded routes differ in order: a GET of
// /worker/next is 404 before any token is asked for, but a DELETE of /admin/status without a token
// is 401, because there the token comes before the method.
TEST_F(ServiceTest, HealthAndRoutes) {
  start();
  const Json health = {{"ok", true}, {"service", "tarv"}, {"configured", true}};
  expect_answer(request("GET", "/health"), 200, health);
  expect_answer(request("GET", "/health?probe=1"), 200, health);

  struct Case { std::string method; std::string target; int status; std::string error; };
  const Case cases[] = {
      {"HEAD", "/health", 404, "Not found"},
      {"GET", "/health/", 404, "Not found"},
      {"GET", "/webhooks/github", 404, "Not found"},
      {"POST", "/webhooks/github/", 404, "Not found"},
      {"GET", "/worker/next", 404, "Not found"},
      {"POST", "/worker/next", 401, "Unauthorized worker"},
      {"GET", "/", 404, "Not found"},
      {"DELETE", "/admin/status", 401, "Unauthorized"},
  };
  for (const auto& c : cases) {
    // Each case opens its own connection and reads the answer by hand, because the reader has to
    // be told that an answer to HEAD carries no body. Left to wait for one, it could not tell
    // where the answer ends.
    RawHttpConnection connection(port_);
    connection.send(test::format_request(c.method, c.target, {}, ""));
    auto response = connection.read_response(c.method == "HEAD");
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(response.body, error_body(c.error).dump()) << c.target;
    }
  }
}

// A GitHub failure behind an action answers with GitHub's status, also under
// added context; a status that is no HTTP status becomes 400.
TEST(ServiceErrorAnswer, StatusFromTheFailure) {
  struct Case { std::exception_ptr error; unsigned status; std::string text; };
  // Produces the exception as an action would raise it: the inner failure is rethrown inside
  // with_context, and what comes out is caught and kept as a pointer. The null pointer at the end
  // is reached only if with_context lets nothing through.
  auto wrapped = [](std::exception_ptr inner) {
    try {
      with_context("Could not enroll", [&] { std::rethrow_exception(inner); });
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  // The first two cases get their status from a plain Error's text, while an unlisted text such as
  // "Database lock poisoned" falls back to 400. In the wrapped case the two halves come from
  // different layers: 403 from the inner GitHubError, the text from the context around it. 1000 is
  // outside the range of HTTP statuses, so it becomes 400 too.
  const Case cases[] = {
      {std::make_exception_ptr(Error("Request too large")), 413, "Request too large"},
      {std::make_exception_ptr(Error("Service is shutting down")), 503, "Service is shutting down"},
      {std::make_exception_ptr(GitHubError("Not Found", 404, 0)), 404, "Not Found"},
      {wrapped(std::make_exception_ptr(GitHubError("Forbidden", 403, 0))), 403, "Could not enroll"},
      {std::make_exception_ptr(GitHubError("Odd", 1000, 0)), 400, "Odd"},
      {std::make_exception_ptr(Error("Database lock poisoned")), 400, "Database lock poisoned"},
  };
  for (const auto& c : cases) {
    HttpResponse response = error_response(c.error);
    EXPECT_EQ(response.status, c.status) << c.text;
    EXPECT_EQ(response.body, Json({{"error", c.text}}).dump());
  }
}

TEST_F(ServiceTest, HealthWithoutAnApp) {
  // Must come before start(), which writes config_ to the home; a change made afterwards would not
  // be in the file the service starts from.
  config_["app"] = nullptr;
  start();
  expect_answer(request("GET", "/health"), 200,
                {{"ok", true}, {"service", "tarv"}, {"configured", false}});
}

TEST_F(ServiceTest, AdministrationTokens) {
  start();
  struct Case { std::optional<std::string> authorization; int status; };
  // The scheme is matched as the exact text "Bearer " with its capital and one space. With "bearer
  // " the whole header counts as the token and fails, and with two spaces the second one becomes
  // part of the token. The case with substr(1) drops the first character, so a token that matches
  // merely at its end is refused.
  const Case cases[] = {
      {std::nullopt, 401},
      {"Bearer wrong-token-0123456789abcdef0123456789abcdef", 401},
      {"Bearer " + kAdminToken, 200},
      {kAdminToken, 200},  // a bare token is the whole header
      {"Bearer", 401},
      {"Bearer ", 401},
      {"bearer " + kAdminToken, 401},
      {"Bearer  " + kAdminToken, 401},
      {"Bearer " + kAdminToken.substr(1), 401},
  };
  for (const auto& c : cases) {
    HeaderList headers;
    // No value means that the header is not sent at all, which is a different case from "Bearer"
    // with nothing after it.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    auto response = request("GET", "/admin/status", headers);
    EXPECT_EQ(response.status, c.status) << c.authorization.value_or("(none)");
    if (c.status == 401) {
      EXPECT_EQ(response.body, error_body("Unauthorized").dump());
    }
  }
  // Method and action are looked at only once the token matched.
  expect_answer(admin("GET", "pair"), 405, error_body("POST required"));
  // "status" is an action for GET only; sent by POST with a valid body it is as unknown as a
  // made-up name.
  expect_answer(admin("POST", "status", "{}"), 400, error_body("Unknown administrative action"));
  // The same GET of "pair" that gave 405 with the token gives 401 without it, so a caller with no
  // token learns nothing about which actions exist.
  expect_answer(request("GET", "/admin/pair"), 401, error_body("Unauthorized"));
}

TEST_F(ServiceTest, StatusDocumentShowsNoSecretsOrPayloads) {
  // With the role "both" start-up also writes a record for the configured worker "local"; the
  // checks on its digest below depend on that.
  config_["role"] = "both";
  // The records are planted before start(), so start-up meets a "local" worker that already exists
  // with a digest that no longer fits. The job carries a report, a lease and a patch so that the
  // status has something to leave out.
  with_store([](Connection& connection) {
    put_record(connection, kWorkersKind, "local",
               {{"id", "local"}, {"lastSeen", 5}, {"tokenDigest", "stale"}});
    put_record(connection, kWorkersKind, "paired",
               {{"id", "paired"}, {"tokenDigest", worker_token_digest("paired-token")}, {"token", "x"}});
    put_record(connection, kJobsKind, "j1",
               {{"id", "j1"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1}, {"state", "queued"},
                {"report", {{"summary", "s"}}}, {"lease", "l"}, {"patch", "diff"}, {"reason", nullptr}});
    put_record(connection, kStateKind, kDrainStateId, true);
  });
  // Enrolled with capitals on purpose: the status below lists the repository as "acme/widget".
  enroll({{"name", "Acme/Widget"}, {"installation", 7}});
  start();

  auto status = Json::parse(admin("GET", "status").body);
  // Json keeps members in insertion order, so comparing the dumped text fixes the order of the
  // members as well as their values. It also shows that a null member such as "reason" is kept,
  // while "tokenDigest", "token", "report", "lease" and "patch" are gone.
  EXPECT_EQ(status.dump(),
            Json({{"repos", {{{"name", "acme/widget"}, {"installation", 7}}}},
                  {"workers", {{{"id", "local"}, {"lastSeen", 5}}, {{"id", "paired"}}}},
                  {"jobs", {{{"id", "j1"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1},
                             {"state", "queued"}, {"reason", nullptr}}}},
                  {"draining", true},
                  {"storedJobs", 1}})
                .dump());

  // The local worker's record keeps what it had and carries its token's digest.
  auto local = with_store(
      [](Connection& connection) { return select_record(connection, kWorkersKind, "local"); });
  // "lastSeen" is still 5, so start-up changed the existing record in place instead of replacing
  // it, and the digest "stale" gave way to that of the configured token.
  EXPECT_EQ(local->dump(), Json({{"id", "local"},
                                 {"lastSeen", 5},
                                 {"tokenDigest", worker_token_digest(kWorkerToken)}})
                               .dump());
  // Both workers pass the worker route's token check; the drain switch leaves
  // them no job.
  for (const std::string& token : {kWorkerToken, std::string("paired-token")}) {
    // Having no job is a success: status 200 with the JSON value null as its body. The paired
    // worker gets in through the digest planted above, although its token is nowhere in the
    // configuration.
    expect_answer(request("POST", "/worker/next", {{"Authorization", "Bearer " + token}}, "{}"), 200, nullptr);
  }
  // A digest presented as the token is not the token.
  expect_answer(request("POST", "/worker/next",
                        {{"Authorization", "Bearer " + worker_token_digest(kWorkerToken)}}, "{}"),
                401, error_body("Unauthorized worker"));
  // "status" with drain record other than true.
  with_store([](Connection& connection) {
    // The text "true" in place of the boolean. The record is changed while the service runs, so
    // the next status request must read it from the database again.
    put_record(connection, kStateKind, kDrainStateId, "true");
  });
  EXPECT_EQ(Json::parse(admin("GET", "status").body)["draining"], false);
}

// The fixture configures a worker id and token for this role too, so it is the role alone that
// keeps the record from being written.
TEST_F(ServiceTest, RoleServiceWritesNoWorkerRecord) {
  start();
  EXPECT_TRUE(with_store([](Connection& connection) {
                return select_records(connection, kWorkersKind);
              }).empty());
}

TEST_F(ServiceTest, BodiesUpToTheLimitAndTheirFailures) {
  start();
  // The limit is 2 MiB. The prefix has 8 bytes and the closing quote and brace have 2, so the
  // padding is 2097152 - 8 - 2 = 2097142 bytes and the body hits the limit exactly.
  const std::size_t limit = 2'097'152;
  const std::string prefix = R"({"pad":")";
  std::string exact = prefix + std::string(limit - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), limit);
  // A body of exactly the limit is read and reaches the action.
  expect_answer(admin("POST", "bogus", exact), 400, error_body("Unknown administrative action"));

  // One more byte of padding than above, which makes 2097153 bytes, the smallest body that is too
  // large.
  std::string over = prefix + std::string(limit - prefix.size() - 1, 'x') + "\"}";
  expect_answer(admin("POST", "pause", over), 413, error_body("Request too large"));
  // An empty body does not stand for an empty object; the parser fails on it at the first column.
  expect_answer(admin("POST", "pause", ""), 400, error_body("Invalid JSON at line 1, column 1"));
  expect_answer(admin("POST", "pause", "{}\n{}"), 400,
                error_body("Invalid JSON at line 2, column 1"));
  expect_answer(admin("POST", "pause", "\xEF\xBB\xBF{}"), 400, error_body("Invalid JSON at line 1, column 1"));
  // The length is given explicitly because a plain C string would end at the NUL, and the test
  // would then send a valid "{}". The NUL is the third byte, hence column 3.
  expect_answer(admin("POST", "pause", std::string("{}\0{}", 5)), 400, error_body("Invalid JSON at line 1, column 3"));
  expect_answer(request("GET", "/admin/status"), 401, error_body("Unauthorized"));
  // The service is stopped first so that its error output is complete before it is compared. The
  // expected text has one line for each of the six refusals above in their order, and none for the
  // 401 among them.
  stop();
  EXPECT_EQ(run_->err(),
            "Request failed: Unknown administrative action\n"
            "Request failed: Request too large\n"
            "Request failed: Invalid JSON at line 1, column 1\n"
            "Request failed: Invalid JSON at line 2, column 1\n"
            "Request failed: Invalid JSON at line 1, column 1\n"
            "Request failed: Invalid JSON at line 1, column 3\n")
      << "fixed refusals are not printed";
}

TEST_F(ServiceTest, ShutdownAnswersABodyStillArriving) {
  start();
  RawHttpConnection slow(port_);
  // Announces 10 bytes, of which the test later sends 5, so the handler is still waiting for the
  // rest when the shutdown begins. Expect: 100-continue makes the moment when that wait starts
  // visible to the test.
  slow.send("POST /admin/pause HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " + kAdminToken +
            "\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
  // The interim answer comes once the handler waits for the body.
  ASSERT_EQ(slow.read_response().status, 100);
  slow.send("{\"a\":");
  // stop() is not used here because the answer has to be read between the signal and the exit.
  // Clearing running_ keeps the fixture's destructor from signalling and waiting a second time.
  running_ = false;
  run_->signal(SIGTERM);
  expect_answer(slow.read_response(), 503, error_body("Service is shutting down"));
  // After the 503 the connection must close without the missing 5 bytes, or the process could not
  // end while a slow sender holds it open. Once it has ended, the port takes no new connection.
  EXPECT_TRUE(slow.wait_closed());
  EXPECT_EQ(run_->wait_exit(), 0) << run_->err();
  EXPECT_THROW(RawHttpConnection{port_}, std::runtime_error);
}

TEST_F(ServiceTest, OccupiedPortFailsStartUp) {
  start();
  config_["port"] = port_;
  // The second service gets a home of its own, so the port is what the two compete for and not the
  // files of a shared home.
  test::TempDir other_home;
  try {
    test::run_async(start_service_thread(other_home.path(), config_, nullptr, CancellationToken()));
    FAIL() << "start-up succeeded on an occupied port";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Address already in use");
  }
  // The failed start must leave the first service untouched, so it still has to answer on the
  // port.
  expect_answer(request("GET", "/health"), 200,
                {{"ok", true}, {"service", "tarv"}, {"configured", true}});
}

// Jobs in every state before a start, and what start-up makes of them.
class RecoveryTest : public ServiceTest {
 protected:
  // The order matters: stored() derives a job's pull request number from its place here, so
  // "reviewing" is o/r#1 and "paused" is o/r#8. Each state also serves as the id of its job.
  const std::vector<std::string> states_ = {"reviewing", "queued",    "retrying",  "held",
                                            "publishing", "completed", "superseded", "paused"};

  // Only fills the store. The tests start the service themselves, since some put a marker file in
  // the home first. The job "odd" has a number as its state and must come through start-up
  // unchanged.
  void SetUp() override {
    with_store([&](Connection& connection) {
      for (const auto& state : states_) put_record(connection, kJobsKind, state, stored(state));
      put_record(connection, kJobsKind, "odd", {{"id", "odd"}, {"state", 5}});
    });
  }

  // The job first stored in the state, one pull request each.
  Json stored(const std::string& state) const {
    // The position counts from one: "held" is at index 3 and becomes number 4. A state missing
    // from the list would give 9, so callers pass states from the list.
    const auto number = std::find(states_.begin(), states_.end(), state) - states_.begin() + 1;
    return {{"id", state},      {"key", "o/r#" + std::to_string(number)}, {"repo", "o/r"}, {"number", number},
            {"state", state}, {"updatedAt", 1}};
  }

  std::map<std::string, Json> jobs() {
    std::map<std::string, Json> out;
    for (auto& job : with_store([](Connection& c) { return select_records(c, kJobsKind); })) {
      out[json_str_field(job, "id")] = job;
    }
    return out;
  }

  // Checks the whole store after a start: the listed states must have become "paused" with this
  // reason, and the rest must equal what stored() wrote, byte for byte. That includes the job that
  // was paused beforehand, which must not gain a reason or an autoRecover member.
  void expect_paused(const std::vector<std::string>& paused, bool auto_recover,
                     const std::string& reason) {
    auto now = jobs();
    for (const auto& state : states_) {
      const Json& job = now.at(state);
      if (std::find(paused.begin(), paused.end(), state) != paused.end()) {
        EXPECT_EQ(job["state"], "paused") << state;
        EXPECT_EQ(job["autoRecover"], auto_recover) << state;
        EXPECT_EQ(job["reason"], reason) << state;
        // Jobs are stored with updatedAt 1, so any time taken from a real clock is greater and
        // shows that the pause was stamped.
        EXPECT_GT(json_i64_field(job, "updatedAt"), 1) << state;
      } else {
        EXPECT_EQ(job.dump(), stored(state).dump());
      }
    }
    // Reads the row as raw text to compare exactly what is stored. A missing row gives an empty
    // string and fails the comparison.
    EXPECT_EQ(with_store([](Connection& c) {
                auto row = c.prepare("SELECT value FROM records WHERE id='odd'");
                return row.step() ? row.column_text(0) : std::string();
              }),
              R"({"id":"odd","state":5})");
  }
};

TEST_F(RecoveryTest, ReviewsArePausedForTheirWorker) {
  start();
  expect_paused({"reviewing"}, true, "Service restarted; waiting for the worker to reconnect.");
}

TEST_F(RecoveryTest, AfterARestoreNothingResumesByItself) {
  test::write_file(home_ / "restore-pending.json", "{}\n");
  start();
  // Unlike a plain restart, this also pauses the queued and retrying jobs, and autoRecover is
  // false, so the jobs wait for someone to resume them.
  expect_paused({"reviewing", "queued", "retrying"}, false,
                "Backup restored. Resume after checking worker availability.");
  // The marker is used up by the start that handled it; left in place, it would still be there for
  // the next start to act on.
  EXPECT_FALSE(std::filesystem::exists(home_ / "restore-pending.json"));
}

TEST_F(RecoveryTest, AnUnreadableRestoreMarkerStopsStartUp) {
  test::write_file(home_ / "restore-pending.json", "restored?");
  // start() would normally save the configuration, but it waits for the line that says the service
  // is running, which never comes here. So the test saves it and runs the command to its end.
  save_config(home_.path(), config_);
  test::TarvRun run = test::run_tarv({"run"}, env());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("Error: Invalid JSON in " + (home_ / "restore-pending.json").string() + "\n"))
      << run.err;
  // An empty list means that no job may have changed, so the other two arguments go unused. The
  // marker has to stay as well, so that a failed start does not lose the fact that a restore took
  // place.
  expect_paused({}, false, "");
  EXPECT_TRUE(std::filesystem::exists(home_ / "restore-pending.json"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "runtime.lock"));
}

// Deliveries of GitHub's webhooks.
class WebhookTest : public ServiceTest {
 protected:
  void SetUp() override {
    enroll({{"name", "acme/widget"}, {"installation", 7}, {"worker", "local"}});
    // The Events loop acts on stored events within a second. An event of the
    // same repository that is not due before the test ends holds the later
    // ones back, so what the intake stored stays there to be looked at.
    with_store([](Connection& connection) {
      // One holding event for each spelling of a repository that the tests deliver. With the
      // largest 64-bit time as nextAt it does not come due while a test runs.
      for (const char* repo : {"acme/widget", "Acme/Widget", "acme/gadget"}) {
        insert_delivery(connection, std::string(kHoldBack) + repo,
                        {{"type", "push"}, {"repo", repo}, {"nextAt", std::numeric_limits<std::int64_t>::max()}});
      }
    });
    // Comes last so that the holding events are already stored when the service begins to process
    // events.
    start();
  }

  static constexpr std::string_view kHoldBack = "hold-";

  // The stored events but the ones that hold the others back.
  std::vector<Json> events() {
    std::vector<Json> stored;
    // The qualified name reaches the fixture's events(), which this one hides; without it the
    // function would call itself.
    for (Json& event : ServiceTest::events()) {
      if (!json_str_field(event, "id").starts_with(kHoldBack)) stored.push_back(std::move(event));
    }
    return stored;
  }

  // The installation is passed as raw JSON text with its leading comma, so an empty string leaves
  // the member out and the payload stays valid.
  static std::string pull_request(std::string_view full_name = "acme/widget",
                                  std::string_view installation = R"(,"installation":{"id":7})") {
    return R"({"action":"opened","number":12,"pull_request":{"updated_at":"2024-05-06T07:08:09Z"},)"
           R"("repository":{"full_name":")" + std::string(full_name) + "\"}" +
           std::string(installation) + "}";
  }
};

TEST_F(WebhookTest, ADeliveryIsStoredOnce) {
  auto body = pull_request();
  expect_answer(deliver("pull_request", body, "d-1"), 202, {{"accepted", true}});
  expect_answer(deliver("pull_request", body, "d-1"), 202, {{"accepted", false}});
  auto stored = events();
  ASSERT_EQ(stored.size(), 1u);
  // occurredAt is the payload's updated_at in milliseconds: 2024-05-06T07:08:09Z is 1714979289
  // seconds after the epoch. The delivery id is the last member.
  EXPECT_EQ(stored[0].dump(),
            R"({"type":"pull_request","repo":"acme/widget","number":12,"action":"opened",)"
            R"("occurredAt":1714979289000,"id":"d-1"})");
}

TEST_F(WebhookTest, SignaturesAndDeliveryIds) {
  auto body = pull_request();
  std::string upper = signature_of(body);
  // Starts at 7, just after "sha256=", so only the hex digits change. The digest is the right one
  // and is refused for its upper case alone.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case { std::optional<std::string> signature; std::optional<std::string> delivery; int status; std::string error; };
  // Each case breaks one thing: the first four have a good delivery id, the last four a good
  // signature. An id may have up to 200 characters and must be plain ASCII; one that is too long,
  // empty, absent or not ASCII gets the same answer.
  const Case cases[] = {
      {signature_of(body, "another-secret"), "bad-1", 401, "Invalid webhook signature"},
      {std::nullopt, "bad-2", 401, "Invalid webhook signature"},
      {upper, "bad-3", 401, "Invalid webhook signature"},
      {signature_of(body + " "), "bad-4", 401, "Invalid webhook signature"},
      {signature_of(body), std::string(201, 'd'), 400, "Missing delivery ID"},
      {signature_of(body), std::string(), 400, "Missing delivery ID"},
      {signature_of(body), std::nullopt, 400, "Missing delivery ID"},
      {signature_of(body), std::string("caf\xc3\xa9"), 400, "Missing delivery ID"},
  };
  for (const auto& c : cases) {
    HeaderList headers = {{"X-GitHub-Event", "pull_request"}};
    if (c.signature) headers.emplace_back("X-Hub-Signature-256", *c.signature);
    if (c.delivery) headers.emplace_back("X-GitHub-Delivery", *c.delivery);
    expect_answer(request("POST", "/webhooks/github", headers, body), c.status, error_body(c.error));
    if (c.delivery) {
      EXPECT_FALSE(has_receipt(*c.delivery));
    }
  }
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(run_->err(), "") << "refusals of a delivery are not printed";
  // 200 characters is the longest id accepted, one fewer than the refused id above.
  expect_answer(deliver("pull_request", body, std::string(200, 'd')), 202, {{"accepted", true}});
}

TEST_F(WebhookTest, TheGateOfEnrollmentAndInstallation) {
  // Not enrolled: refused without a receipt, so it counts once enrolled.
  auto other = pull_request("acme/gadget");
  expect_answer(deliver("pull_request", other, "g-1"), 202, {{"accepted", false}});
  EXPECT_FALSE(has_receipt("g-1"));
  enroll({{"name", "acme/gadget"}, {"installation", 7}});
  expect_answer(deliver("pull_request", other, "g-1"), 202, {{"accepted", true}});

  // Another installation is refused; a payload naming none is not.
  expect_answer(deliver("pull_request", pull_request("acme/widget", R"(,"installation":{"id":8})"), "i-8"),
                202, {{"accepted", false}});
  EXPECT_FALSE(has_receipt("i-8"));
  expect_answer(deliver("pull_request", pull_request("acme/widget", ""), "i-none"), 202,
                {{"accepted", true}});
  // The record is found by the lower-cased name; the event keeps GitHub's.
  expect_answer(deliver("pull_request", pull_request("Acme/Widget"), "upper"), 202,
                {{"accepted", true}});
  // The event stored last comes last in events(), so back() is the delivery with the capitals.
  EXPECT_EQ(events().back()["repo"], "Acme/Widget");
}

TEST_F(WebhookTest, BadPayloadsStoreNothing) {
  struct Case { std::string event; std::string body; std::string error; };
  // deliver() signs each body correctly, so these refusals come from the payload. The first body
  // ends after its 10th character, and the error points to column 11, just past the end. A number
  // has to be a JSON number above zero, so both "12" as text and 0 fail.
  const Case cases[] = {
      {"pull_request", R"({"number":)", "Invalid JSON at line 1, column 11"},
      {"pull_request", "[1]", "Expected an object"},
      {"pull_request", R"({"number":"12","repository":{"full_name":"acme/widget"}})", "Invalid number"},
      {"pull_request", R"({"number":0,"repository":{"full_name":"acme/widget"}})", "Invalid number"},
      {"push", R"({"ref":1,"repository":{"full_name":"acme/widget"}})", "Invalid ref"},
      {"push", R"({"repository":{"full_name":"acme widget"}})", "Expected owner/repository"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string delivery = "bad-" + std::to_string(++n);
    expect_answer(deliver(c.event, c.body, delivery), 400, error_body(c.error));
    EXPECT_FALSE(has_receipt(delivery));
  }
  EXPECT_TRUE(events().empty());
  // The service goes on serving.
  expect_answer(deliver("pull_request", pull_request(), "after"), 202, {{"accepted", true}});
}

// Bodies a sender may craft: each gets the answer it always got, and the
// service goes on serving.
TEST_F(WebhookTest, HostileBodies) {
  const std::string pr_head = R"({"action":"opened","repository":{"full_name":"acme/widget"},)";
  // Puts the arrays inside the payload's object. 128 of them are accepted and 129 are not, so the
  // object around them does not count towards the 128 levels.
  auto nested = [&](int arrays) {
    return pr_head + R"("number":3,"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  struct Case { std::string body; int status; Json answer; };
  // The columns follow from pr_head, which is 60 bytes long: adding "number":13} makes 72, so the
  // NUL is at 73. Large integers matter only where they are read: 2^64 as the number is refused,
  // but a 30-digit id passes. 1e400 exceeds a double and spoils the whole body even in an unused
  // member.
  const Case cases[] = {
      {R"({"action":"opened","number":12,"repository":{"full_name":"acme/wid)", 400,
       error_body("Invalid JSON at line 1, column 67")},
      {R"("just text")", 400, error_body("Expected an object")},
      {"[" + pr_head + R"("number":1}])", 400, error_body("Expected an object")},
      {nested(128), 202, {{"accepted", true}}},
      {nested(129), 400, error_body("JSON nested deeper than 128 levels")},
      {pr_head + "\"number\":4,\"title\":\"caf\xc3\" }", 400, error_body("Invalid JSON at line 1, column 85")},
      {pr_head + R"("number":5,"title":"\ud800"})", 400, error_body("Invalid JSON at line 1, column 87")},
      {pr_head + R"("number":6,"title":"\udc00\ud800x"})", 400, error_body("Invalid JSON at line 1, column 86")},
      {pr_head + R"("number":18446744073709551616})", 400, error_body("Invalid number")},
      {pr_head + R"("number":7,"id":123456789012345678901234567890})", 202, {{"accepted", true}}},
      {pr_head + R"("number":7,"big":1e400})", 400, error_body("Invalid JSON: a number is out of range")},
      {pr_head + R"("number":8,"id":-9223372036854775809,"n":-0,"f":8.0})", 202, {{"accepted", true}}},
      {pr_head + R"("number":9.0,"number":10})", 202, {{"accepted", true}}},
      {pr_head + R"("number":11,"x":")" + std::string(2 * 1024 * 1024, 'x') + "\"}", 413,
       error_body("Request too large")},
      // The body is one value and nothing else: no byte-order mark, no NUL byte and what follows it.
      {"\xEF\xBB\xBF" + pr_head + R"("number":12})", 400, error_body("Invalid JSON at line 1, column 1")},
      {pr_head + R"("number":13})" + std::string("\0{}", 3), 400, error_body("Invalid JSON at line 1, column 73")},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string delivery = "hostile-" + std::to_string(++n);
    // expect_answer does not say which case it was called for, so the trace adds the delivery id
    // to its failures.
    SCOPED_TRACE(delivery);
    expect_answer(deliver("pull_request", c.body, delivery), c.status, c.answer);
    // A receipt must exist exactly when the answer was 202; a refused body must not use up its
    // delivery id.
    EXPECT_EQ(has_receipt(delivery), c.status == 202);
  }
  std::vector<Json> numbers;
  for (const Json& event : events()) numbers.push_back(event["number"]);
  // These are the four accepted bodies in order. The body that names its number twice, 9.0 and
  // then 10, is stored with 10: the last one counts.
  EXPECT_EQ(numbers, (std::vector<Json>{3, 7, 8, 10}));
  expect_answer(deliver("pull_request", pull_request(), "after"), 202, {{"accepted", true}});
}

TEST_F(WebhookTest, WhatIsStoredForEachKindOfEvent) {
  auto pr = [](const std::string& action) {
    return R"({"action":")" + action + R"(","number":3,"pull_request":{"updated_at":"2024-05-06T07:08:09Z"},)"
           R"("repository":{"full_name":"acme/widget"}})";
  };
  // The comment text goes through Json's dump() so that its line breaks and tabs are escaped and
  // the payload stays valid. issue_extra is raw text placed inside the issue, and an empty one
  // leaves out the pull_request member that marks the issue as a pull request.
  auto comment = [](const std::string& body, const std::string& issue_extra = R"(,"pull_request":{})",
                    const std::string& action = "created") {
    return R"({"action":")" + action + R"(","issue":{"number":4)" + issue_extra +
           R"(},"comment":{"body":)" + Json(body).dump() +
           R"(,"user":{"login":"octocat"},"created_at":"2024-05-06T07:08:10Z"},)"
           R"("repository":{"full_name":"acme/widget"}})";
  };
  auto pr_event = [](const std::string& action) {
    return R"({"type":"pull_request","repo":"acme/widget","number":3,"action":")" + action +
           R"(","occurredAt":1714979289000})";
  };
  // An empty command describes a comment that asks for nothing: request is false and there is no
  // command member. The time is one second later than the pull request's because created_at ends
  // in 10 instead of 09.
  auto comment_event = [](const std::string& command) {
    return R"({"type":"issue_comment","repo":"acme/widget","number":4,"request":)" +
           std::string(command.empty() ? "false" : "true") +
           (command.empty() ? "" : R"(,"command":")" + command + "\"") +
           R"(,"actor":"octocat","occurredAt":1714979290000})";
  };
  struct Case { std::string event; std::string body; std::string stored; };
  std::vector<Case> cases;
  for (const char* action : {"opened", "edited", "closed", "reopened", "synchronize",
                             "ready_for_review", "converted_to_draft", "labeled"}) {
    cases.push_back({"pull_request", pr(action), pr_event(action)});
  }
  for (const char* command : {"pause", "review", "resume", "restart"}) {
    cases.push_back({"issue_comment", comment(std::string("/tarv ") + command), comment_event(command)});
  }
  // White space around the command is ignored, and "@tarv" works like "/tarv".
  cases.push_back({"issue_comment", comment("\n @tarv review \n"), comment_event("review")});
  // Near misses: two spaces, a tab, a capital, a word after or before the command, and no command
  // at all. Such a comment is still stored, as one without a request.
  for (const char* miss : {"/tarv  review", "/tarv\treview", "/tarv Review", "/tarv review please",
                           "please /tarv review", "/tarv"}) {
    cases.push_back({"issue_comment", comment(miss), comment_event("")});
  }
  // The command is valid in these three, but the issue has no pull_request, has a null one, or the
  // comment was edited rather than created. They are accepted like the others and stored as
  // "ignored" with no further details.
  cases.push_back({"issue_comment", comment("/tarv review", ""), R"({"type":"ignored"})"});
  cases.push_back({"issue_comment", comment("/tarv review", R"(,"pull_request":null)"), R"({"type":"ignored"})"});
  cases.push_back({"issue_comment", comment("/tarv review", R"(,"pull_request":{})", "edited"),
                   R"({"type":"ignored"})"});
  cases.push_back({"push", R"({"ref":"refs/heads/main","repository":{"full_name":"acme/widget"}})",
                   R"({"type":"push","repo":"acme/widget","ref":"refs/heads/main"})"});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    expect_answer(deliver(cases[i].event, cases[i].body, "n-" + std::to_string(i)), 202,
                  {{"accepted", true}});
  }
  auto stored = events();
  // Stops the test if the counts differ, since the loop below pairs stored events and cases by
  // index.
  ASSERT_EQ(stored.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The id differs for each delivery, so it is removed before the event is compared with the
    // case's text.
    json_remove_member(stored[i], "id");
    EXPECT_EQ(stored[i].dump(), cases[i].stored) << cases[i].body;
  }
  // Events that name no repository are not held back: a pass handles (and
  // removes) them at once, but their receipts stay.
  expect_answer(deliver("ping", R"(["any","json"])", "ping-1"), 202, {{"accepted", true}});
  // Installation 9 differs from the enrolled 7, but the payload names no repository whose record
  // it could be compared with, so it is accepted.
  expect_answer(deliver("installation", R"({"action":"created","installation":{"id":9}})", "inst-1"), 202,
                {{"accepted", true}});
  // The ping's body was an array, which a pull_request delivery would have had refused with
  // "Expected an object"; the kind of event decides what the body must look like.
  EXPECT_TRUE(has_receipt("ping-1"));
  EXPECT_TRUE(has_receipt("inst-1"));
}

}  // namespace
}  // namespace tarv
