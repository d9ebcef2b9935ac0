// One Events pass at a time with a clock the test moves: the backoff of
// failed events, holding back a repository, the lost-worker sweep, the status
// comments, and the ticks of the loops.
#include <time.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "github/github_error.hpp"
#include "manual_clock_fixture.hpp"
#include "sample_values.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "github/github_api.hpp"
#include "github/origins.hpp"
#include "service/event_processing.hpp"
#include "service/publication.hpp"
#include "service/service_loop.hpp"
#include "service/status_comments.hpp"
#include "store/sqlite.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;
using test::FakeHeaders;
using test::FakeResponse;

// The real client, with a step of the test's own run on the service thread
// just before a pull request is read or a status comment is written: what
// changes while the pass waits for GitHub.
class InterruptedGitHub final : public GitHubApi {
 public:
  explicit InterruptedGitHub(std::shared_ptr<GitHubApi> inner) : inner_(std::move(inner)) {}
  std::function<void()> before_pull_read;
  std::function<void()> before_status_write;

  Task<Json> send_github_request(std::string path, std::string token, std::string method,
                                 std::optional<Json> body) override {
    co_return co_await inner_->send_github_request(std::move(path), std::move(token), std::move(method),
                                                   std::move(body));
  }
  Task<std::string> create_publish_token(Json repo) override {
    co_return co_await inner_->create_publish_token(std::move(repo));
  }
  Task<std::string> create_read_token(Json repo) override {
    co_return co_await inner_->create_read_token(std::move(repo));
  }
  Task<Json> get_pull_request(Json repo, std::int64_t number, std::string token) override {
    if (before_pull_read) std::exchange(before_pull_read, nullptr)();
    co_return co_await inner_->get_pull_request(std::move(repo), number, std::move(token));
  }
  Task<std::vector<Json>> list_open_pull_requests(Json repo, std::string token) override {
    co_return co_await inner_->list_open_pull_requests(std::move(repo), std::move(token));
  }
  Task<std::vector<Json>> list_issue_comments(Json repo, std::uint64_t number, std::string token) override {
    co_return co_await inner_->list_issue_comments(std::move(repo), number, std::move(token));
  }
  Task<std::vector<Json>> list_pull_reviews(Json repo, std::uint64_t number, std::string token) override {
    co_return co_await inner_->list_pull_reviews(std::move(repo), number, std::move(token));
  }
  Task<std::int64_t> fetch_app_identity() override { co_return co_await inner_->fetch_app_identity(); }
  Task<Json> get_repo_installation(std::string full_name) override {
    co_return co_await inner_->get_repo_installation(std::move(full_name));
  }
  Task<Json> upsert_status_comment(Json repo, std::uint64_t number, std::string token, std::string body,
                                   std::int64_t bot_id, std::optional<std::uint64_t> comment_id) override {
    if (before_status_write) std::exchange(before_status_write, nullptr)();
    co_return co_await inner_->upsert_status_comment(std::move(repo), number, std::move(token), std::move(body),
                                                     bot_id, comment_id);
  }
  Task<Json> create_review(Json repo, std::uint64_t number, std::string token, std::string body,
                           std::string commit_id, Json comments) override {
    co_return co_await inner_->create_review(std::move(repo), number, std::move(token), std::move(body),
                                             std::move(commit_id), std::move(comments));
  }
  Task<void> redeliver_failed_deliveries() override { co_await inner_->redeliver_failed_deliveries(); }

 private:
  std::shared_ptr<GitHubApi> inner_;
};

TEST(EventBackoff, DoublesFromFiveSecondsAndHonoursRetryAfter) {
  struct Case { Json retries; std::exception_ptr error; std::int64_t delay; };
  const auto plain = std::make_exception_ptr(Error("boom"));
  auto github = [](std::uint64_t retry_after) {
    return std::make_exception_ptr(GitHubError("GitHub said no", 403, retry_after));
  };
  std::exception_ptr wrapped;
  try {
    with_context("Could not read", [&] { throw GitHubError("GitHub said no", 429, 600000); });
  } catch (...) {
    wrapped = std::current_exception();
  }
  const Json absent(Json::value_t::discarded);
  const Case cases[] = {
      {absent, plain, 5000},         {0, plain, 5000},           {1, plain, 10000},
      {5, plain, 160000},            {6, plain, 300000},         {40, plain, 300000},
      {-3, plain, 5000},             {2.5, plain, 5000},         {"3", plain, 5000},
      {std::uint64_t{1} << 63, plain, 5000},                     {0, github(600000), 600000},
      {0, github(100000000), 86400000}, {5, github(1000), 160000}, {0, wrapped, 600000},
  };
  for (const auto& c : cases) {
    Json event = {{"id", "e"}};
    if (!c.retries.is_discarded()) event["retries"] = c.retries;
    EXPECT_EQ(event_retry_delay_ms(event, c.error), c.delay) << event.dump();
  }
}

TEST(LoopTicks, AnOverrunGivesOneLateTickAndKeepsTheAlignment) {
  TickSchedule ticks(0, 1000);
  EXPECT_EQ(ticks.take_next(0), 0);
  EXPECT_EQ(ticks.take_next(3), 1000);
  // A pass from 1000 to 3500: the next one at once, then on whole seconds.
  EXPECT_EQ(ticks.take_next(3500), 3500);
  EXPECT_EQ(ticks.take_next(3600), 4000);
  EXPECT_EQ(ticks.take_next(4100), 5000);
  // A pass ending exactly on a tick takes that tick.
  EXPECT_EQ(ticks.take_next(6000), 6000);
  EXPECT_EQ(ticks.take_next(6000), 7000);
  // A period below 1 ms counts as 1 ms.
  TickSchedule fast(10, 0);
  EXPECT_EQ(fast.take_next(10), 10);
  EXPECT_EQ(fast.take_next(10), 11);
}

class EventPassTest : public test::ManualClockTest {
 protected:
  EventPassTest() {
    enroll("acme/widget", 7);
    enroll("acme/gadget", 8);
    for (int number : {1, 2}) github_.add_pull("acme/widget", FakeGitHub::make_pull(number));
    github_.add_pull("acme/gadget", FakeGitHub::make_pull(3));
    // No bot: these passes write no status comments.
    state_->config["app"].erase("botId");
    state_->github = interrupted_ = std::make_shared<InterruptedGitHub>(state_->github);
  }

  void store_event(const std::string& id, const std::string& repo, std::int64_t number) {
    with_store([&](Connection& connection) {
      insert_delivery(connection, id,
                      {{"type", "pull_request"}, {"repo", repo}, {"number", number}, {"action", "opened"}});
    });
  }

  std::map<std::string, Json> events_by_id() {
    std::map<std::string, Json> out;
    for (Json& event : with_store([](Connection& connection) { return pending_events(connection); })) {
      out[json_str_field(event, "id")] = event;
    }
    return out;
  }

  std::vector<std::string> job_keys() {
    std::vector<std::string> keys;
    for (const Json& job : jobs()) keys.push_back(json_str_field(job, "key"));
    return keys;
  }

  std::string pass() { return stderr_of(process_pending_events(state_)); }

  std::shared_ptr<InterruptedGitHub> interrupted_;
};

TEST_F(EventPassTest, AFailureDefersItsEventAndHoldsBackItsRepositoryOnly) {
  store_event("w1", "acme/widget", 1);
  store_event("w2", "acme/widget", 2);
  store_event("g3", "acme/gadget", 3);
  github_.respond("POST", "/app/installations/7/access_tokens", FakeResponse::json(502, {{"message", "down"}}));

  EXPECT_EQ(pass(), "Event deferred: GitHub POST /app/installations/7/access_tokens returned 502\n");
  auto events = events_by_id();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events["w1"]["retries"], 1);
  EXPECT_EQ(events["w1"]["nextAt"], kStart + 5000);
  EXPECT_EQ(events["w2"].dump(), R"({"type":"pull_request","repo":"acme/widget","number":2,"action":"opened","id":"w2"})");
  EXPECT_EQ(job_keys(), std::vector<std::string>{"acme/gadget#3"});

  // Not due yet: the event waits and still holds back the one behind it.
  github_.clear_requests();
  advance(4999);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(github_.requests().empty());
  EXPECT_EQ(events_by_id().size(), 2u);

  advance(1);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(events_by_id().empty());
  EXPECT_EQ(job_keys(), (std::vector<std::string>{"acme/gadget#3", "acme/widget#1", "acme/widget#2"}));
}

// A clock turned back after a failure leaves a `nextAt` further ahead than
// any delay the service sets: that event is due at once and no longer holds
// back its repository's later events; one within the longest delay waits.
TEST_F(EventPassTest, AnEventPutOffFurtherThanAnyDelayIsDueNow) {
  constexpr std::int64_t kHour = 3600000;
  const struct {
    const char* name;
    std::int64_t ahead;
    bool due;
  } cases[] = {
      {"23 h ahead", 23 * kHour, false},
      {"the longest delay ahead", kEventLongestDelayMs, false},
      {"just past it", kEventLongestDelayMs + 1, true},
      {"200 years ahead", 200 * 8760 * kHour, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = std::string("first ") + c.name;
    const std::string later = std::string("later ") + c.name;
    store_event(first, "acme/widget", 1);
    store_event(later, "acme/widget", 2);
    const Json put_off = events_by_id().at(first);
    with_store([&](Connection& connection) { reschedule_event(connection, put_off, state_->clock() + c.ahead); });
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(events_by_id().size(), c.due ? 0u : 2u);
    with_store([&](Connection& connection) {
      delete_event(connection, first);
      delete_event(connection, later);
    });
  }
}

TEST_F(EventPassTest, EventsRunInArrivalOrderAcrossRepositories) {
  store_event("w1", "acme/widget", 1);
  store_event("g3", "acme/gadget", 3);
  store_event("w2", "acme/widget", 2);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(job_keys(), (std::vector<std::string>{"acme/widget#1", "acme/gadget#3", "acme/widget#2"}));
}

// Events stored while a pass runs wait for the next pass, those of a
// repository the pass is handling included.
TEST_F(EventPassTest, EventsStoredDuringAPassWaitForTheNext) {
  store_event("w1", "acme/widget", 1);
  interrupted_->before_pull_read = [&] {
    store_event("w2", "acme/widget", 2);
    store_event("g3", "acme/gadget", 3);
  };
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(job_keys(), std::vector<std::string>{"acme/widget#1"});
  auto events = events_by_id();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events["w2"].dump(), R"({"type":"pull_request","repo":"acme/widget","number":2,"action":"opened","id":"w2"})");
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(events_by_id().empty());
  EXPECT_EQ(job_keys(), (std::vector<std::string>{"acme/widget#1", "acme/widget#2", "acme/gadget#3"}));
}

// A stop that comes during a pass ends it after the event in hand; the
// others wait for the next start.
TEST_F(EventPassTest, AStopEndsThePassBetweenTwoEvents) {
  store_event("w1", "acme/widget", 1);
  store_event("g3", "acme/gadget", 3);
  store_event("w2", "acme/widget", 2);
  interrupted_->before_pull_read = [&] { state_->shutdown.cancel(); };
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(job_keys(), std::vector<std::string>{"acme/widget#1"});
  auto events = events_by_id();
  EXPECT_EQ(events.size(), 2u);
  EXPECT_TRUE(events.contains("g3") && events.contains("w2"));
}

// A pending row that nothing can read is passed over with one notice that
// names its delivery and kept as it is, out of the queue; the pass goes on,
// with the next event of its repository.
// The notice stays one line whatever the stored delivery id holds.
TEST_F(EventPassTest, AnUnreadableEventIsPassedOverKeptAndThePassGoesOn) {
  struct Unreadable {
    std::string id, value;
    std::string shown = id;
  };
  const Unreadable unreadable[] = {
      {"array", "[]"},
      {"text", R"("opened")"},
      {"number", "5"},
      {"cut-short", R"({"type":"pull_request","repo":)"},
      // Valid to SQLite, which files it under its repository; not UTF-8.
      {"not-utf8", "{\"type\":\"pull_request\",\"repo\":\"acme/widget\",\"action\":\"\xff\"}"},
      {"line\nfeed", "[]", R"("line\nfeed")"},
      {"tab\tbed", "[]", R"("tab\tbed")"},
      {"", "[]", R"("")"},
  };
  std::string notices;
  with_store([&](Connection& connection) {
    for (const auto& [id, value, shown] : unreadable) {
      connection.execute("INSERT INTO events(id,value) VALUES(?,?)", id, value);
      notices += "Unreadable event passed over, kept in the store for the operator: delivery " + shown + "\n";
    }
  });
  store_event("w1", "acme/widget", 1);
  EXPECT_EQ(pass(), notices);
  EXPECT_TRUE(events_by_id().empty());
  EXPECT_EQ(job_keys(), std::vector<std::string>{"acme/widget#1"});
  EXPECT_EQ(pass(), "");
  with_store([&](Connection& connection) {
    for (const auto& [id, value, shown] : unreadable) {
      auto stmt = connection.prepare("SELECT value FROM events WHERE id=?");
      stmt.bind_all(id);
      ASSERT_TRUE(stmt.step()) << id;
      EXPECT_EQ(stmt.column_text(0), value) << id;
    }
  });
}

// GitHub's refusals as it sends them: the retry delay comes from
// "retry-after" alone; the rate-limit headers do not stretch it.
TEST_F(EventPassTest, GitHubRefusalsDeferWithTheirRetryAfter) {
  struct Case { unsigned status; FakeHeaders headers; std::int64_t delay; };
  const Case cases[] = {
      {403, {{"retry-after", "60"}, {"x-ratelimit-remaining", "4999"}}, 60000},  // secondary limit
      {429, {{"retry-after", "1.5"}}, 5000},
      {403, {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", "1700003600"}}, 5000},
      {403, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 5000},
      {404, {}, 5000},
      {503, {{"retry-after", "100000"}}, 86400000},
  };
  int delivery = 0;
  for (const auto& c : cases) {
    with_store([](Connection& connection) { connection.execute("DELETE FROM events"); });
    const std::string id = "w" + std::to_string(++delivery);
    store_event(id, "acme/widget", 1);
    FakeResponse refusal = FakeResponse::json(c.status, {{"message", "API rate limit exceeded"}});
    for (const auto& header : c.headers) refusal.headers.push_back(header);
    github_.respond("GET", "/repos/acme/widget/pulls/1", refusal);
    EXPECT_EQ(pass(), fmt::format("Event deferred: GitHub GET /repos/acme/widget/pulls/1 returned {}\n", c.status));
    const Json event = events_by_id()[id];
    EXPECT_EQ(event["nextAt"], now() + c.delay) << c.status << " " << c.headers.size();
    EXPECT_EQ(event["retries"], 1);
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(EventPassTest, EventsWithoutEffectAreDropped) {
  with_store([&](Connection& connection) {
    // GitHub's event times are whole seconds: an event of the second before
    // the enrollment (enrolledAt 2500) is dropped, one of the enrollment's
    // own second is handled, and so is one without a time.
    put_repo_record(connection, {{"name", "acme/widget"}, {"installation", 7}, {"worker", "local"},
                                 {"policy", "everyone"}, {"enrolledAt", 2500}});
    insert_delivery(connection, "early", {{"type", "pull_request"}, {"repo", "acme/widget"}, {"number", 1},
                                          {"action", "opened"}, {"occurredAt", 1999}});
    insert_delivery(connection, "on-time", {{"type", "pull_request"}, {"repo", "acme/widget"}, {"number", 2},
                                            {"action", "opened"}, {"occurredAt", 2000}});
    insert_delivery(connection, "labeled", {{"type", "pull_request"}, {"repo", "acme/widget"}, {"number", 1},
                                            {"action", "labeled"}});
    insert_delivery(connection, "ping", {{"type", "ping"}});
    insert_delivery(connection, "tag", {{"type", "push"}, {"repo", "acme/widget"}, {"ref", "refs/tags/v1"}});
    insert_delivery(connection, "short", {{"type", "push"}, {"repo", "acme/widget"}, {"ref", "refs/heads"}});
    insert_delivery(connection, "elsewhere", {{"type", "pull_request"}, {"repo", "acme/unknown"}, {"number", 1},
                                              {"action", "opened"}});
    insert_delivery(connection, "no-number", {{"type", "issue_comment"}, {"repo", "acme/widget"}, {"request", true},
                                              {"command", "review"}, {"actor", "octocat"}});
  });
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(events_by_id().empty());
  EXPECT_EQ(job_keys(), std::vector<std::string>{"acme/widget#2"});
  // Only the one handled event reached GitHub: a token and the pull request.
  EXPECT_EQ(github_.requests().size(), 2u);
}

// A pull request or repository that GitHub no longer finds: the event is
// dropped at its third failed attempt and no longer holds its repository
// back; any other failure is retried as before.
TEST_F(EventPassTest, AnEventGitHubRefusesForGoodIsDroppedAtItsThirdAttempt) {
  github_.add_pull("acme/widget", FakeGitHub::make_pull(4));
  store_event("w1", "acme/widget", 1);
  store_event("w2", "acme/widget", 2);
  store_event("w4", "acme/widget", 4);
  github_.respond("GET", "/repos/acme/widget/pulls/1", FakeResponse::json(404, {{"message", "Not Found"}}), 3);
  github_.respond("GET", "/repos/acme/widget/pulls/2", FakeResponse::json(502, {{"message", "down"}}), 3);
  const std::string refused = "Event deferred: GitHub GET /repos/acme/widget/pulls/1 returned 404\n";
  const std::string down = "Event deferred: GitHub GET /repos/acme/widget/pulls/2 returned 502\n";

  EXPECT_EQ(pass(), refused);
  advance(5000);
  EXPECT_EQ(pass(), refused);
  EXPECT_EQ(events_by_id().size(), 3u);
  EXPECT_TRUE(jobs().empty());
  advance(10000);
  // The third refusal drops it; the next event of the repository runs in the
  // same pass (and fails for its own reason, which is retried).
  EXPECT_EQ(pass(), refused + "Event dropped after 3 failed attempts: acme/widget pull request #1 (delivery w1)\n" +
                        down);
  auto events = events_by_id();
  EXPECT_EQ(events.count("w1"), 0u);
  EXPECT_EQ(events["w2"]["retries"], 1);
  advance(10000);
  EXPECT_EQ(pass(), down);
  advance(20000);
  EXPECT_EQ(pass(), down);
  EXPECT_EQ(events_by_id()["w2"]["retries"], 3) << "a failure other than a refusal is kept";
  advance(40000);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(events_by_id().empty());
  EXPECT_EQ(job_keys(), (std::vector<std::string>{"acme/widget#2", "acme/widget#4"}));
}

// The dropped event's notice stays one line whatever its stored delivery id
// holds.
TEST_F(EventPassTest, ADroppedEventsNoticeIsOneLineWhateverItsDeliveryIdHolds) {
  store_event("w\n1", "acme/widget", 1);
  store_event("", "acme/gadget", 1);
  for (const char* repo : {"widget", "gadget"}) {
    github_.respond("GET", fmt::format("/repos/acme/{}/pulls/1", repo),
                    FakeResponse::json(404, {{"message", "Not Found"}}), 3);
  }
  const std::string refused = "Event deferred: GitHub GET /repos/acme/widget/pulls/1 returned 404\n"
                              "Event deferred: GitHub GET /repos/acme/gadget/pulls/1 returned 404\n";
  EXPECT_EQ(pass(), refused);
  advance(5000);
  EXPECT_EQ(pass(), refused);
  advance(10000);
  EXPECT_EQ(pass(),
            "Event deferred: GitHub GET /repos/acme/widget/pulls/1 returned 404\n"
            "Event dropped after 3 failed attempts: acme/widget pull request #1 (delivery \"w\\n1\")\n"
            "Event deferred: GitHub GET /repos/acme/gadget/pulls/1 returned 404\n"
            "Event dropped after 3 failed attempts: acme/gadget pull request #1 (delivery \"\")\n");
  EXPECT_TRUE(events_by_id().empty());
}

TEST(ResumeCommand, OnlyWhatCanBeResumed) {
  struct Case { Json latest; bool nothing; };
  const Case cases[] = {
      {nullptr, true},
      {{{"state", "completed"}}, true},
      {{{"state", "queued"}}, true},
      {{{"state", "cancelled"}}, true},
      {{{"state", 5}}, true},
      {{{"state", "held"}}, false},
      {{{"state", "paused"}}, false},
      {{{"state", "paused"}, {"startedAt", 5}, {"session", nullptr}}, true},
      {{{"state", "paused"}, {"startedAt", 5}, {"session", "s"}}, false},
      {{{"state", "paused"}, {"startedAt", 5}, {"report", {{"summary", "x"}}}}, false},
  };
  for (const auto& c : cases) {
    std::optional<Json> latest;
    if (!c.latest.is_null()) latest = c.latest;
    EXPECT_EQ(nothing_to_resume(latest), c.nothing) << c.latest.dump();
  }
}

TEST_F(EventPassTest, TheSweepPausesReviewsSilentForMoreThanNinetySeconds) {
  with_store([&](Connection& connection) {
    put_record(connection, kJobsKind, "at-limit",
               test::stored_job("at-limit", 1, {{"state", "reviewing"}, {"updatedAt", kStart - 90000}}));
    put_record(connection, kJobsKind, "past",
               test::stored_job("past", 2, {{"state", "reviewing"}, {"updatedAt", kStart - 90001}}));
    put_record(connection, kJobsKind, "no-time", test::stored_job("no-time", 3, {{"state", "reviewing"}}));
    put_record(connection, kJobsKind, "far-past",
               test::stored_job("far-past", 4,
                                {{"state", "reviewing"}, {"updatedAt", std::numeric_limits<std::int64_t>::min()}}));
    put_record(connection, kJobsKind, "queued", test::stored_job("queued", 5, {{"state", "queued"}, {"updatedAt", 1}}));
  });
  EXPECT_EQ(pass(), "");
  std::map<std::string, Json> by_id;
  for (Json& job : jobs()) by_id[json_str_field(job, "id")] = job;
  EXPECT_EQ(by_id["at-limit"]["state"], "reviewing");
  EXPECT_EQ(by_id["queued"].dump(), test::stored_job("queued", 5, {{"state", "queued"}, {"updatedAt", 1}}).dump());
  for (const char* id : {"past", "no-time", "far-past"}) {
    EXPECT_EQ(by_id[id]["state"], "paused") << id;
    EXPECT_EQ(by_id[id]["autoRecover"], true) << id;
    EXPECT_EQ(by_id[id]["reason"], "Worker disconnected. Saved work will resume when it reconnects.") << id;
    EXPECT_EQ(by_id[id]["updatedAt"], kStart) << id;
  }
}

TEST(StatusBody, RendersTheNewestJob) {
  const std::string sha = "0123456789abcdef0123456789abcdef01234567";
  const std::string head = "<!-- tarv-status:v1 -->\n| Status | Commit | Review trigger |\n| --- | --- | --- |\n";
  const Json queued = {{"state", "queued"}, {"head", sha}, {"repo", "owner/repo"}, {"updatedAt", 1700000000000}};
  EXPECT_EQ(render_status_body(queued, "https://github.example"),
            head + "| \U0001F504 Queued | [01234567](https://github.example/owner/repo/commit/" + sha +
                ") | Pull request event |\n\nUpdated 2023-11-14T22:13:20.000Z.");

  struct Case { Json job; std::string row; std::string tail; };
  const std::string hint = "\n\nComment `/tarv resume` to continue saved work, or `/tarv restart` to start again.";
  const Case cases[] = {
      {{{"state", "paused"}, {"head", "abc"}, {"repo", "o/r"}, {"reason", "Paused by the operator"}},
       "| \u23F8\uFE0F Paused | [abc](W/o/r/commit/abc) | Pull request event |",
       "\n\nPaused by the operator" + hint},
      {{{"state", "completed"}, {"head", "abc"}, {"repo", "o/r"}, {"reason", ""}, {"reviewUrl", "https://r/1"}},
       "| \u2705 Completed | [abc](W/o/r/commit/abc) | Pull request event |", "\n\n[Read review](https://r/1)"},
      {{{"state", "cancelled"}, {"manual", true}, {"reason", "PR is closed"}},
       "| \u274C Cancelled | [](W//commit/) | Manual request |", "\n\nPR is closed"},
      {{{"state", "reviewing"}, {"manual", true}, {"trigger", "Resume command"}},
       "| \U0001F504 Reviewing | [](W//commit/) | Resume command |", ""},
      {{{"state", "\xC3\xA9tat"}, {"manual", "yes"}}, "| \U0001F504  | [](W//commit/) | Pull request event |", ""},
      {{{"state", nullptr}}, "| \U0001F504  | [](W//commit/) | Pull request event |", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_status_body(c.job, "W"), head + c.row + "\n\nUpdated 1970-01-01T00:00:00.000Z." + c.tail)
        << c.job.dump();
  }
  // Times no RFC 3339 text can name show the epoch.
  for (std::int64_t out_of_range : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                    std::int64_t{253402300800000}}) {
    EXPECT_NE(render_status_body({{"updatedAt", out_of_range}}, "W").find("Updated 1970-01-01T00:00:00.000Z."),
              std::string::npos);
  }
  EXPECT_NE(render_status_body({{"updatedAt", std::int64_t{253402300799999}}}, "W").find("Updated 9999-12-31T23:59:59.999Z."),
            std::string::npos);
}

class StatusPassTest : public EventPassTest {
 protected:
  StatusPassTest() { state_->config["app"]["botId"] = 9001; }

  void put_job(const std::string& id, const std::string& repo, std::int64_t number, Json extra = Json::object()) {
    Json job = {{"id", id},       {"key", repo + "#" + std::to_string(number)},
                {"repo", repo},   {"number", number},
                {"head", "1111111111111111111111111111111111111111"},
                {"state", "queued"}, {"updatedAt", kStart}};
    for (auto it = extra.begin(); it != extra.end(); ++it) job[it.key()] = it.value();
    with_store([&](Connection& connection) { put_record(connection, kJobsKind, id, job); });
  }

  std::size_t comment_writes() {
    std::size_t writes = 0;
    for (const auto& request : github_.requests()) writes += request.path.find("/issues/") != std::string::npos;
    return writes;
  }
};

TEST_F(StatusPassTest, WrittenOnChangeAndAtMostOnceAMinuteForTheSameState) {
  put_job("old", "acme/widget", 1, {{"state", "superseded"}});
  put_job("new", "acme/widget", 1);
  EXPECT_EQ(pass(), "");
  auto comments = github_.with_state([](test::FakeGitHubState& s) { return s.repos.at("acme/widget").comments[1]; });
  ASSERT_EQ(comments.size(), 1u);
  const std::string body = comments[0]["body"];
  EXPECT_NE(body.find("| \U0001F504 Queued |"), std::string::npos) << "the newest job is shown";
  auto stored = with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); });
  EXPECT_EQ(stored->dump(), Json({{"id", comments[0]["id"]}, {"body", body}, {"state", "queued"}, {"trigger", nullptr},
                                  {"head", "1111111111111111111111111111111111111111"}, {"updatedAt", kStart}})
                                .dump());

  // Unchanged: no GitHub call at all.
  github_.clear_requests();
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(github_.requests().empty());

  // Same state, trigger and head with a new time: within the minute nothing,
  // at a minute the comment is written again (through its stored id).
  put_job("new", "acme/widget", 1, {{"updatedAt", kStart + 5}});
  advance(59999);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(comment_writes(), 0u);
  advance(1);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(github_.requests("PATCH", "/repos/acme/widget/issues/comments/" + comments[0]["id"].dump()).size(), 1u);

  // A change of state is written on the next pass.
  github_.clear_requests();
  put_job("new", "acme/widget", 1, {{"updatedAt", kStart + 5}, {"state", "reviewing"}});
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(comment_writes(), 1u);
}

// A job that changes while its comment is being written keeps its mark: the
// next pass writes the comment again instead of leaving it stale for good.
TEST_F(StatusPassTest, AJobChangedDuringTheWriteIsWrittenAgainOnTheNextPass) {
  put_job("w", "acme/widget", 1);
  interrupted_->before_status_write = [&] { put_job("w", "acme/widget", 1, {{"state", "reviewing"}}); };
  auto shown = [&] {
    return json_str_field(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); })
                              .value_or(Json::object()),
                          "body");
  };
  EXPECT_EQ(pass(), "");
  EXPECT_NE(shown().find("| \U0001F504 Queued |"), std::string::npos);
  EXPECT_EQ(pass(), "");
  EXPECT_NE(shown().find("| \U0001F504 Reviewing |"), std::string::npos);
}

// The step takes a share of each pass: many keys whose writes are slow settle
// over several passes, each written once, instead of holding the next
// events back.
TEST_F(StatusPassTest, TheStepTakesAShareOfEachPassAndGoesOnInTheNext) {
  constexpr int kKeys = 4;
  state_->status_share = std::chrono::milliseconds(100);
  for (int number = 1; number <= kKeys; ++number) {
    if (number > 2) github_.add_pull("acme/widget", FakeGitHub::make_pull(number));
    put_job("w" + std::to_string(number), "acme/widget", number);
    // Each write alone outlasts the step's share.
    github_.delay("GET", fmt::format("/repos/acme/widget/issues/{}/comments", number), std::chrono::milliseconds(300));
  }
  auto written = [&] {
    return with_store([](Connection& c) { return select_records(c, kStatusKind); }).size();
  };
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(written(), 1u);
  for (int passes = 1; passes < 10 && written() < kKeys; ++passes) EXPECT_EQ(pass(), "");
  EXPECT_EQ(written(), std::size_t{kKeys});
  for (int number = 1; number <= kKeys; ++number) {
    EXPECT_EQ(github_.requests("POST", fmt::format("/repos/acme/widget/issues/{}/comments", number)).size(), 1u)
        << number;
  }
}

// A status record deleted or changed outside the step (by hand, by a restore)
// has its comment written again on the next pass.
TEST_F(StatusPassTest, AStatusRecordChangedOutsideTheStepIsWrittenAgain) {
  put_job("w", "acme/widget", 1);
  put_job("g", "acme/gadget", 3, {{"state", "completed"}});
  EXPECT_EQ(pass(), "");
  auto record = [&](const char* key) {
    return with_store([&](Connection& c) { return select_record(c, kStatusKind, key); });
  };
  const Json widget = record("acme/widget#1").value();
  Json gadget = record("acme/gadget#3").value();
  with_store([&](Connection& c) {
    delete_record(c, kStatusKind, "acme/widget#1");
    Json older = gadget;
    older["body"] = "An older comment";
    older["state"] = "reviewing";
    put_record(c, kStatusKind, "acme/gadget#3", older);
  });
  github_.clear_requests();
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(record("acme/widget#1").value()["body"], widget["body"]);
  EXPECT_EQ(record("acme/gadget#3").value()["state"], "completed");
  // Both found their comment again: updated, not created anew.
  EXPECT_EQ(github_.requests("PATCH", "/repos/acme/widget/issues/comments/" + widget["id"].dump()).size(), 1u);
  EXPECT_EQ(github_.requests("PATCH", "/repos/acme/gadget/issues/comments/" + gadget["id"].dump()).size(), 1u);
}

TEST_F(StatusPassTest, OneFailingPullRequestDoesNotStopTheOthers) {
  put_job("w", "acme/widget", 1);
  put_job("g", "acme/gadget", 3);
  put_job("gone", "acme/removed", 4);  // no repository record: skipped
  github_.respond("POST", "/app/installations/7/access_tokens", FakeResponse::json(500, {{"message", "x"}}));
  EXPECT_EQ(pass(), "GitHub status deferred: GitHub POST /app/installations/7/access_tokens returned 500\n");
  EXPECT_FALSE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); }));
  EXPECT_TRUE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/gadget#3"); }));
  // The next pass tries again.
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); }));
  // A repository enrolled again gets the comments of its pull requests.
  github_.add_repo("acme/removed", 9);
  github_.add_pull("acme/removed", FakeGitHub::make_pull(4));
  enroll("acme/removed", 9);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/removed#4"); }));
}

TEST_F(StatusPassTest, ARetryAfterHoldsBackTheInstallationsWritesUntilItEnds) {
  put_job("g", "acme/gadget", 3);
  put_job("w1", "acme/widget", 1);
  put_job("w2", "acme/widget", 2);
  FakeResponse limited = FakeResponse::json(403, {{"message", "You have exceeded a secondary rate limit"}});
  limited.headers.push_back({"retry-after", "60"});
  github_.respond("POST", "/repos/acme/widget/issues/1/comments", limited);
  auto written = [&](const char* key) {
    return with_store([&](Connection& c) { return select_record(c, kStatusKind, key); }).has_value();
  };

  EXPECT_EQ(pass(), "GitHub status deferred: GitHub POST /repos/acme/widget/issues/1/comments returned 403\n");
  EXPECT_TRUE(written("acme/gadget#3")) << "another installation is not held back";
  EXPECT_FALSE(written("acme/widget#1"));
  EXPECT_FALSE(written("acme/widget#2"));
  EXPECT_TRUE(github_.requests("POST", "/repos/acme/widget/issues/2/comments").empty());

  github_.clear_requests();
  advance(59999);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(github_.requests().empty());
  advance(1);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(written("acme/widget#1"));
  EXPECT_TRUE(written("acme/widget#2"));
}

// What a busy year leaves (20,000 reviewed pull requests with current
// comments) and an hour of GitHub outage (50,000 events held back behind one
// that is not due): the passes read a bounded number of rows, and the thread
// serves others meanwhile.
TEST_F(StatusPassTest, PassesReadWhatIsDueWhateverIsStored) {
  constexpr int kKeys = 20000;
  constexpr int kEvents = 50000;
  constexpr int kChanged = 1000;
  // Every job shows the same comment body: it names neither key nor number.
  const Json shown = {{"repo", "acme/widget"}, {"head", "1111111111111111111111111111111111111111"},
                      {"state", "completed"}, {"updatedAt", kStart - 1000}};
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      const std::string numbers = fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) ",
                                              kKeys);
      c.execute(numbers + "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key','acme/widget#'||i,"
                          "'repo','acme/widget','number',i,'head',json_extract(?1,'$.head'),'worker','local',"
                          "'state','completed','updatedAt',json_extract(?1,'$.updatedAt')) FROM n",
                compact_json(shown));
      c.execute(numbers + "INSERT INTO records SELECT 'status', 'acme/widget#'||i, json_object('id',i,'body',?1,"
                          "'state','completed','trigger',NULL,'head',json_extract(?2,'$.head'),'updatedAt',?3) FROM n",
                render_status_body(shown, github_web_origin()), compact_json(shown), kStart - 1000);
      // Held back behind a first event that is due in a minute.
      const Json event = {{"type", "pull_request"}, {"repo", "acme/gadget"}, {"number", 3}, {"action", "opened"}};
      insert_delivery(c, "first", event);
      reschedule_event(c, pending_event_at(c, last_event_row(c)).value(), kStart + 60000);
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO events(id,value) SELECT 'later-'||i, ?1 FROM n",
                            kEvents),
                compact_json(event));
      // All comments are current; the jobs of some keys changed since.
      c.execute("DELETE FROM status_marks WHERE CAST(substr(key,13) AS INTEGER)>?", kChanged);
    });
  });

  const auto marks = [&] {
    return with_store([](Connection& c) {
      auto count = c.prepare("SELECT COUNT(*) FROM status_marks");
      count.step();
      return count.column_int64(0);
    });
  };
  // The pass looks at the changed keys and gives way to other handlers
  // while it does. The wait is measured in this thread's CPU time, which is
  // the work done between two turns of the ticker: time the machine spends
  // elsewhere (a loaded host) is not the pass holding the thread.
  bool done = false;
  std::chrono::nanoseconds longest_wait{0};
  const auto thread_cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  auto watched = [&]() -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ticker = [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!done) {
        const auto before = thread_cpu();
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        longest_wait = std::max<std::chrono::nanoseconds>(longest_wait, thread_cpu() - before);
      }
    };
    // The changed keys settle over as many passes as the step's share needs.
    state_->status_share = std::chrono::milliseconds(50);
    auto pass = [&]() -> boost::asio::awaitable<void> {
      for (int passes = 0; passes < 1000 && marks() > 0; ++passes) co_await process_pending_events(state_);
      done = true;
    };
    co_await (pass() && ticker());
  };
  EXPECT_EQ(stderr_of(watched()), "");
  EXPECT_LT(longest_wait, std::chrono::milliseconds(250));
  EXPECT_TRUE(github_.requests().empty());
  EXPECT_EQ(marks(), 0);

  // Idle: a bounded number of rows, however many are stored.
  const auto steps = [&] { return with_store([](Connection& c) { return c.statement_steps(); }); };
  const std::int64_t before = steps();
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(stderr_of(run_publication_stage(state_)), "");
  EXPECT_LT(steps() - before, 2000);
  EXPECT_TRUE(github_.requests().empty());
  EXPECT_EQ(with_store([](Connection& c) {
              auto count = c.prepare("SELECT COUNT(*) FROM events");
              count.step();
              return count.column_int64(0);
            }),
            kEvents + 1);
}

// Writes held back over many keys (a retry-after of GitHub's) leave marks that
// are not due: a pass reads past none of them to reach a due key, and they
// come due again at their time.
TEST_F(StatusPassTest, MarksNotYetDueAreNotRead) {
  constexpr int kHeld = 20000;
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key','acme/widget#'||i,"
                            "'repo','acme/widget','number',i,'head','1111111111111111111111111111111111111111',"
                            "'worker','local','state','completed','updatedAt',?1) FROM n",
                            kHeld),
                kStart);
      c.execute("UPDATE status_marks SET due=?", kStart + 60000);
    });
  });
  // Due now, and after every held key in key order.
  github_.add_pull("acme/widget", FakeGitHub::make_pull(99999));
  put_job("due", "acme/widget", 99999);
  const auto steps = [&] { return with_store([](Connection& c) { return c.statement_steps(); }); };
  const std::int64_t before = steps();
  EXPECT_EQ(pass(), "");
  EXPECT_LT(steps() - before, 2000);
  EXPECT_EQ(github_.requests("POST", "/repos/acme/widget/issues/99999/comments").size(), 1u);

  // At their time the held keys are looked at again, over as many passes as
  // the step's share needs.
  github_.add_pull("acme/widget", FakeGitHub::make_pull(1));
  advance(59999);
  EXPECT_EQ(pass(), "");
  EXPECT_TRUE(github_.requests("GET", "/repos/acme/widget/issues/1/comments").empty());
  advance(1);
  state_->status_share = std::chrono::milliseconds(1);
  stderr_of(process_pending_events(state_));  // the keys without a pull request fail
  EXPECT_TRUE(with_store([](Connection& c) { return select_record(c, kStatusKind, "acme/widget#1"); }));
}

TEST_F(StatusPassTest, WithoutABotIdNothingIsWritten) {
  put_job("w", "acme/widget", 1);
  for (const Json& bot : {Json(0), Json("9001"), Json(Json::value_t::discarded)}) {
    if (bot.is_discarded()) {
      state_->config["app"].erase("botId");
    } else {
      state_->config["app"]["botId"] = bot;
    }
    EXPECT_EQ(pass(), "");
  }
  EXPECT_TRUE(github_.requests().empty());
}

}  // namespace
}  // namespace tarv
