// What a busy installation keeps (20,000 reviewed pull requests): every path
// of the service reads the jobs it acts on, however many are stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "config/initial_config.hpp"
#include "manual_clock_fixture.hpp"
#include "operations/doctor.hpp"
#include "sample_values.hpp"
#include "service/admin_api.hpp"
#include "service/admission.hpp"
#include "service/event_processing.hpp"
#include "service/queue_control.hpp"
#include "service/service_runtime.hpp"
#include "service/status_document.hpp"
#include "service/worker_api.hpp"
#include "store/job_upsert.hpp"
#include "store/sqlite.hpp"

namespace tarv {
namespace {

using HistoryTest = test::ManualClockTest;

constexpr int kReviewed = 20000;
constexpr int kRecent = 2000;  // finished within the retention period
constexpr std::int64_t kHour = 3'600'000;

TEST_F(HistoryTest, EveryPathReadsTheJobsItActsOn) {
  Json config = initial_config(home_.path());
  config["app"] = github_.app_block();
  config["app"]["slug"] = "tarv-test";
  config["worker"]["id"] = "local";
  config["retentionDays"] = 7;
  state_->config = config;
  enroll("acme/widget", 7);
  enroll("acme/gadget", 8);
  with_store([](Connection& c) { put_record(c, kWorkersKind, "local", Json{{"id", "local"}, {kWorkerTokenDigestMember, "digest"}}); });
  // The history in one transaction: the newest kRecent jobs finished a
  // second apart, the older ones an hour apart, long before; each a minute
  // after it was created.
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{0}) "
                            "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key','acme/widget#'||i,"
                            "'repo','acme/widget','number',i,'head','1111111111111111111111111111111111111111',"
                            "'author','bob','worker','local','state','completed','session','s'||i,'report',"
                            "json_object('summary','fine'),'createdAt',CASE WHEN i<={1} THEN ?1-i*1000 ELSE ?1-i*?2 END-60000,"
                            "'updatedAt',CASE WHEN i<={1} THEN ?1-i*1000 ELSE ?1-i*?2 END) FROM n",
                            kReviewed, kRecent),
                kStart, kHour);
    });
  });
  // Ten unfinished jobs.
  auto put_open = [&](const std::string& repo, std::int64_t number, const char* state, const char* author) {
    const std::string id = fmt::format("open-{}-{}", repo.substr(5), number);
    Json job = {{"id", id},       {"key", job_key(repo, number)}, {"repo", repo},   {"number", number},
                {"head", "2222222222222222222222222222222222222222"},  {"target", "main"},
                {"author", author}, {"worker", "local"},            {"state", state}, {"updatedAt", kStart}};
    with_store([&](Connection& c) { put_record(c, kJobsKind, id, job); });
  };
  put_open("acme/widget", 20001, "queued", "bob");
  put_open("acme/widget", 20002, "queued", "alice");
  for (int number : {20003, 20004, 20005}) put_open("acme/widget", number, "reviewing", "alice");
  put_open("acme/widget", 20006, "held", "bob");
  for (int number : {1, 2, 3, 4}) put_open("acme/gadget", number, "queued", "bob");
  auto state_of = [&](const std::string& id) {
    return json_str_field(with_store([&](Connection& c) { return select_record(c, kJobsKind, id); }).value(), "state");
  };

  Json status;
  Json maintenance;
  struct Case {
    const char* path;
    std::function<void()> run;
    std::int64_t bound;  // statement steps; a full read of the jobs takes far more
  };
  const Case cases[] = {
      // One lookup by rowid for each of the newest finished jobs, and for
      // each row read a look at the index of oversized rows. A batch may end
      // with its slice of time: each bound holds when every batch reads one
      // row.
      {"status document", [&] { status = test::run_async(status_document(state_)); }, 40000},
      {"closed event",
       [&] {
         Json pull = test::FakeGitHub::make_pull(20001);
         pull["state"] = "closed";
         admit_fetched_pull_request(*state_, Json{{"name", "acme/widget"}}, Json{{"event", true}}, 20001, pull);
       },
       2000},
      {"pause",
       [&] { test::run_async(handle_queue_action(state_, "pause", Json{{"repo", "acme/widget"}, {"number", 20002}})); },
       2000},
      {"policy change",
       [&] {
         test::run_async(handle_admin_action(
             state_, "config-repo",
             Json{{"repo", "acme/widget"}, {"policy", "selected"}, {"authors", Json::array({"alice"})},
                  {"requesters", Json::array()}}));
       },
       2000},
      {"maintenance",
       [&] {
         maintenance = test::run_async(handle_worker_action(state_, Json{{"id", "local"}}, "maintenance", Json::object()));
       },
       130000},
      {"start-up recovery", [&] { recover_interrupted_jobs(*state_->store, false); }, 2000},
      {"catch-up of one repository",
       // Its writes (a cancel, four upserts) each keep every job index.
       [&] { test::run_async(handle_queue_action(state_, "catch-up", Json{{"repo", "acme/gadget"}})); }, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::int64_t before = with_store([](Connection& connection) { return connection.statement_steps(); });
    c.run();
    const std::int64_t steps = with_store([](Connection& connection) { return connection.statement_steps(); }) - before;
    EXPECT_LT(steps, c.bound);
  }

  // The status document: every open job and the newest finished ones, in
  // stored order (the history was stored first), and how many are stored.
  const Json& listed = status["jobs"];
  ASSERT_EQ(listed.size(), 10u + kStatusFinishedJobLimit);
  EXPECT_EQ(listed[0]["id"], "j1");
  EXPECT_EQ(listed[kStatusFinishedJobLimit - 1]["id"], fmt::format("j{}", kStatusFinishedJobLimit));
  EXPECT_EQ(listed[kStatusFinishedJobLimit]["id"], "open-widget-20001");
  EXPECT_EQ(listed[kStatusFinishedJobLimit + 9]["id"], "open-gadget-4");
  EXPECT_FALSE(listed[0].contains("report"));
  EXPECT_EQ(status["storedJobs"], kReviewed + 10);
  EXPECT_EQ(status["repos"].size(), 2u);
  EXPECT_EQ(status["workers"].size(), 1u);

  EXPECT_EQ(state_of("open-widget-20001"), "cancelled");
  EXPECT_EQ(state_of("open-widget-20002"), "paused");
  EXPECT_EQ(state_of("open-widget-20006"), "cancelled");
  EXPECT_EQ(state_of("open-widget-20003"), "paused");
  EXPECT_EQ(state_of("open-gadget-1"), "cancelled");  // no longer open on GitHub
  // The worker hears of its open jobs and of those finished within two
  // retention periods (the two cancelled above among them), which hold every
  // one that expired since an earlier pass.
  std::size_t completed = 0;
  for (const Json& job : maintenance["jobs"]) completed += job["state"] == "completed";
  EXPECT_EQ(completed, static_cast<std::size_t>(kRecent));
  EXPECT_EQ(maintenance["jobs"].size(), kRecent + 8u + 2u);
}

// A worker's maintenance reads its own jobs only, and names every one that is
// not final (a state the program does not know, a row the reader refuses)
// and no more than the newest finished ones, saying when it stopped short of
// one whose files can look expired; an upsert reads only its key's
// unfinished jobs, however many pushes the key saw before.
TEST_F(HistoryTest, AWorkersMaintenanceAndAKeysUpsertReadOnlyWhatTheyActOn) {
  state_->config["retentionDays"] = 7;
  enroll("acme/widget", 7);
  const int finished = static_cast<int>(kMaintenanceFinishedJobLimit) + 50;
  const int superseded = 1000;
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      // Another worker's history, finished a second apart, newest last.
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records SELECT 'jobs', 'o'||i, json_object('id','o'||i,"
                            "'key','acme/widget#'||(i+10),'repo','acme/widget','number',i+10,'worker','other',"
                            "'state','completed','session',NULL,'updatedAt',?1-({}-i)*1000) FROM n",
                            finished, finished),
                kStart);
      // Pull request 1 pushed a thousand times.
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records SELECT 'jobs', 's'||i, json_object('id','s'||i,"
                            "'key','acme/widget#1','repo','acme/widget','number',1,'head','h'||i,'target','main',"
                            "'worker','third','state','superseded','updatedAt',?1) FROM n",
                            superseded),
                kStart);
    });
    const std::string session = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";
    for (const Json& job : {Json{{"id", "open"}, {"state", "queued"}, {"updatedAt", kStart}, {"session", nullptr}},
                            Json{{"id", "odd"}, {"state", "failed"}, {"updatedAt", "soon"}, {"session", "bad"}},
                            Json{{"id", "done"}, {"state", "completed"}, {"updatedAt", kStart}, {"session", session}}}) {
      Json stored = job;
      stored["key"] = job["id"] == "open" ? "acme/widget#1" : "acme/widget#2";
      stored["repo"] = "acme/widget";
      stored["number"] = job["id"] == "open" ? 1 : 2;
      stored["head"] = "h0";
      stored["target"] = "main";
      stored["worker"] = "local";
      put_record(connection, kJobsKind, job["id"].get<std::string>(), stored);
    }
    connection.execute(
        R"(INSERT INTO records VALUES('jobs','unread','{"id":"unread","key":"acme/widget#3","worker":"local",)"
        R"("state":"reviewing","head":"\ud800"}'))");
  });
  auto steps_of = [&](const std::function<void()>& run) {
    const std::int64_t before = with_store([](Connection& c) { return c.statement_steps(); });
    run();
    return with_store([](Connection& c) { return c.statement_steps(); }) - before;
  };

  Json answer;
  ::testing::internal::CaptureStderr();
  const std::int64_t maintenance_steps = steps_of(
      [&] { answer = test::run_async(handle_worker_action(state_, Json{{"id", "local"}}, "maintenance", Json::object())); });
  ::testing::internal::GetCapturedStderr();
  EXPECT_LT(maintenance_steps, 1000) << "another worker's history is never read";
  EXPECT_EQ(answer["jobs"], Json::parse(R"([
      {"id":"open","state":"queued","updatedAt":1700000000000,"session":null},
      {"id":"odd","state":"paused","updatedAt":0,"session":null},
      {"id":"done","state":"completed","updatedAt":1700000000000,"session":"0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001"},
      {"id":"unread","state":"paused","updatedAt":0,"session":null}])"));
  EXPECT_EQ(answer["cutShort"], false);

  // The busy worker hears of its newest finished jobs, up to the limit.
  answer = test::run_async(handle_worker_action(state_, Json{{"id", "other"}}, "maintenance", Json::object()));
  ASSERT_EQ(answer["jobs"].size(), kMaintenanceFinishedJobLimit);
  EXPECT_EQ(answer["jobs"][0]["id"], "o51");
  EXPECT_EQ(answer["jobs"][kMaintenanceFinishedJobLimit - 1]["id"], fmt::format("o{}", finished));
  // Without a creation time each may have files older than the retention
  // cut-off: more of those than a read takes, so the worker must keep what
  // the answer does not name.
  EXPECT_EQ(answer["cutShort"], true);

  const Json pull = test::FakeGitHub::make_pull(1);
  const std::int64_t upsert_steps = steps_of([&] {
    with_store([&](Connection& c) { upsert_pr_job(c, Json{{"name", "acme/widget"}}, pull, Json::object()); });
  });
  EXPECT_LT(upsert_steps, 3000) << "a key's finished jobs are never read";
  EXPECT_EQ(with_store([](Connection& c) { return select_record(c, kJobsKind, "open"); }).value()["state"],
            "superseded");
}

// A store of few finished jobs gives every job, whatever its age or state, in
// stored order, each without its report, lease and patch; a job without a
// text state or key is passed over by the reader, and still counted.
TEST_F(HistoryTest, TheStatusDocumentOfASmallStoreIsEveryJobInStoredOrder) {
  state_->config["retentionDays"] = 7;
  enroll("acme/widget", 7);
  using test::stored_job;
  const Json stored[] = {
      stored_job("a", 1, {{"state", "completed"}, {"updatedAt", 1}, {"report", {{"summary", "s"}}}}),
      stored_job("b", 2, {{"state", "queued"}, {"updatedAt", kStart}, {"lease", "L"}}),
      stored_job("c", 3, {{"state", "mystery"}, {"updatedAt", 5}}),
      stored_job("d", 4, {{"state", "cancelled"}, {"updatedAt", kStart - 1}, {"patch", "diff"}}),
      stored_job("e", 5),
      stored_job("f", 6, {{"key", 6}, {"state", "paused"}, {"updatedAt", kStart}}),
      stored_job("g", 7, {{"state", "superseded"}}),
      stored_job("h", 8, {{"state", 3}, {"updatedAt", "later"}}),
      stored_job("i", 9, {{"state", "completed"}, {"updatedAt", "2023-01-01"}}),
      stored_job("j", 10, {{"state", "reviewing"}, {"updatedAt", 2.5}}),
  };
  Json expected = Json::array();
  with_store([&](Connection& c) {
    for (const Json& job : stored) {
      put_record(c, kJobsKind, job["id"].get<std::string>(), job);
      Json shown = job;
      for (const char* member : {"report", "lease", "patch"}) shown.erase(member);
      if (job["key"].is_string() && job.contains("state") && job["state"].is_string()) expected.push_back(shown);
    }
  });
  ::testing::internal::CaptureStderr();
  const Json status = test::run_async(status_document(state_));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::member_names(status), (std::vector<std::string>{"repos", "workers", "jobs", "draining", "storedJobs"}));
  EXPECT_EQ(status["jobs"], expected);
  EXPECT_EQ(status["storedJobs"], 10);
  EXPECT_EQ(summarize_service_status(status)["jobs"], 10);
}

// Once its slice of time has ended, the status document reads one row and
// gives way: with slices of no time, another handler (here one that stamps
// every stored job with the count of its runs) runs between any two rows it
// reads, open or finished, and the document still lists every job.
TEST_F(HistoryTest, TheStatusDocumentGivesWayAfterEachRowOnceItsSliceHasEnded) {
  using test::stored_job;
  with_store([&](Connection& c) {
    for (int i = 1; i <= 8; ++i) {
      const std::string id = fmt::format("{}{}", i <= 4 ? "open" : "done", i);
      const Json state = i <= 4 ? Json{{"state", "queued"}} : Json{{"state", "completed"}, {"updatedAt", kStart - i}};
      put_record(c, kJobsKind, id, stored_job(id, i, state));
    }
  });
  boost::asio::io_context io;
  bool done = false;
  int runs = 0;
  std::function<void()> stamp = [&] {
    ++runs;
    with_store([&](Connection& c) {
      c.execute("UPDATE records SET value=json_set(value,'$.run',?1) WHERE kind='jobs'", runs);
    });
    if (!done) boost::asio::post(io, stamp);
  };
  boost::asio::post(io, stamp);
  Json status;
  boost::asio::co_spawn(io, status_document(state_, std::chrono::milliseconds(0)),
                        [&](std::exception_ptr error, Json value) {
                          EXPECT_FALSE(error);
                          status = std::move(value);
                          done = true;
                        });
  ASSERT_TRUE(test::run_until(io, [&] { return done; }, std::chrono::seconds(60)));

  std::vector<std::string> ids;
  std::vector<int> stamps;
  for (const Json& job : status["jobs"]) {
    ids.push_back(job["id"]);
    stamps.push_back(job["run"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"open1", "open2", "open3", "open4", "done5", "done6", "done7", "done8"}));
  // Stored order is the order read: the open jobs, then the finished ones.
  EXPECT_TRUE(std::adjacent_find(stamps.begin(), stamps.end(), std::greater_equal<int>()) == stamps.end())
      << "rows read in one turn: " << Json(stamps).dump();
}

// At 100,000 stored jobs: every open one (and those in a state the program
// does not know) and the newest 1,000 finished, in stored order; the count is
// the number stored, and the read stays far from a walk of every job.
TEST_F(HistoryTest, AHundredThousandJobsGiveTheOpenOnesAndTheNewestThousandFinished) {
  constexpr int kJobs = 100000;
  // Times spread over the rows: (i * 7919) % kJobs takes every value once.
  auto state_of = [](int i) { return i % 97 == 0 ? "queued" : i % 1009 == 0 ? "mystery" : "completed"; };
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key','acme/widget#'||i,"
                            "'repo','acme/widget','number',i,'state',CASE WHEN i%97=0 THEN 'queued' WHEN i%1009=0 THEN 'mystery' ELSE 'completed' END,"
                            "'report',json_object('summary','fine'),'updatedAt',(i*7919)%{}) FROM n",
                            kJobs, kJobs));
    });
  });
  std::vector<std::pair<int, int>> finished;  // (time, i)
  std::size_t open = 0;
  for (int i = 1; i <= kJobs; ++i) {
    if (std::string_view(state_of(i)) == "completed") {
      finished.emplace_back(static_cast<int>((static_cast<std::int64_t>(i) * 7919) % kJobs), i);
    } else {
      ++open;
    }
  }
  std::sort(finished.rbegin(), finished.rend());
  std::set<int> newest;
  for (std::size_t k = 0; k < kStatusFinishedJobLimit; ++k) newest.insert(finished[k].second);
  std::vector<std::string> expected;
  for (int i = 1; i <= kJobs; ++i) {
    if (std::string_view(state_of(i)) != "completed" || newest.contains(i)) expected.push_back(fmt::format("j{}", i));
  }

  const std::int64_t before = with_store([](Connection& c) { return c.statement_steps(); });
  const Json status = test::run_async(status_document(state_));
  const std::int64_t steps = with_store([](Connection& c) { return c.statement_steps(); }) - before;
  std::vector<std::string> listed;
  for (const Json& job : status["jobs"]) listed.push_back(job["id"]);
  EXPECT_EQ(listed.size(), open + kStatusFinishedJobLimit);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(status["storedJobs"], kJobs);
  const Json summary = summarize_service_status(status);
  EXPECT_EQ(summary["jobs"], kJobs);
  EXPECT_EQ(summary["activeJobs"], kJobs / 97);
  EXPECT_LT(steps, 100000) << "a walk of every job takes several times more";
}

// One pull request with 20,000 superseded jobs: catch-up looks for a current
// job among its unfinished ones, then among its completed ones newest first,
// a window of its history at a time. A current job at either end costs a
// window, not the history (a read of the whole history takes over 100,000
// steps); one at the far end is still found, and without one a job is queued.
// A pause comment reads only the unfinished jobs. The history names no worker
// (as that of an older build may not): the event pass's reads by worker seek
// past it.
TEST_F(HistoryTest, CatchUpAndPauseOfAPullRequestWithALongHistoryReadWhatTheyActOn) {
  constexpr int kSuperseded = 20000;
  Json config = initial_config(home_.path());
  config["app"] = github_.app_block();
  state_->config = config;
  enroll("acme/widget", 7);
  const std::string head = "1111111111111111111111111111111111111111";
  github_.add_pull("acme/widget", test::FakeGitHub::make_pull(1, head));
  with_store([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records(rowid,kind,id,value) SELECT 1000+i, 'jobs', 'old-'||i, json_object("
                            "'id','old-'||i,'key','acme/widget#1','repo','acme/widget','number',1,'head',printf('%040d',i),"
                            "'target','main','state','superseded','updatedAt',?1) FROM n",
                            kSuperseded),
                kStart);
    });
  });
  const Json comparison = {{"targetSha", "2222222222222222222222222222222222222222"}};
  struct Case {
    const char* name;
    std::int64_t rowid;  // before or after the history
    Json job;
    std::int64_t queued;
    std::int64_t bound;  // statement steps; 0: none
  };
  const Case cases[] = {
      {"queued for the head, stored first", 500, {{"state", "queued"}}, 0, 5000},
      {"completed for the head and target, stored last", 100000, {{"state", "completed"}, {"comparison", comparison}}, 0,
       5000},
      {"completed for the head and target, stored first", 500, {{"state", "completed"}, {"comparison", comparison}}, 0, 0},
      {"completed against another target commit", 100000, {{"state", "completed"}, {"comparison", {{"targetSha", "3"}}}},
       1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json job = {{"id", "current"}, {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1},
                {"head", head},    {"target", "main"},         {"updatedAt", kStart}};
    for (const auto& [member, value] : c.job.items()) job[member] = value;
    with_store([&](Connection& connection) {
      connection.execute("DELETE FROM records WHERE kind='jobs' AND id NOT LIKE 'old-%'");
      connection.execute("INSERT INTO records(rowid,kind,id,value) VALUES(?,'jobs','current',?)", c.rowid,
                         compact_json(job));
    });
    const std::int64_t before = with_store([](Connection& connection) { return connection.statement_steps(); });
    const Json answer =
        test::run_async(handle_queue_action(state_, "catch-up", Json{{"repo", "acme/widget"}}), std::chrono::minutes(2));
    const std::int64_t steps = with_store([](Connection& connection) { return connection.statement_steps(); }) - before;
    EXPECT_EQ(answer["acme/widget"]["queued"], c.queued);
    if (c.bound > 0) {
      EXPECT_LT(steps, c.bound);
    }
  }

  // A pause comment reads the pull request's unfinished jobs only: the one
  // job the last catch-up queued.
  enroll("acme/widget", 7, Json{{"requesters", Json::array({"octocat"})}});
  test::run_async(process_pending_events(state_), std::chrono::minutes(2));  // the status comments settled first
  with_store([](Connection& c) {
    insert_delivery(c, "pause", {{"type", "issue_comment"}, {"repo", "acme/widget"}, {"number", 1}, {"request", true},
                                 {"command", "pause"}, {"actor", "octocat"}});
  });
  const std::int64_t before = with_store([](Connection& connection) { return connection.statement_steps(); });
  test::run_async(process_pending_events(state_), std::chrono::minutes(2));
  const std::int64_t steps = with_store([](Connection& connection) { return connection.statement_steps(); }) - before;
  const auto paused = with_store([](Connection& c) {
    auto count = c.prepare("SELECT count(*) FROM records WHERE kind='jobs' AND json_extract(value,'$.state')='paused'");
    return count.step() ? count.column_int64(0) : -1;
  });
  EXPECT_EQ(paused, 1);
  EXPECT_LT(steps, 5000);
}

}  // namespace
}  // namespace tarv
