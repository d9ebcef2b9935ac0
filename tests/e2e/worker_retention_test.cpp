// A worker that was away for three retention periods: on its first
// maintenance it deletes the files of its jobs that expired meanwhile, those
// the service still lists and those too old for the service to list, and keeps
// the files of an unfinished job and of a job it does not know yet. Unfinished
// is any state but the final ones, and a row the service cannot read may be
// one. Nor does a job finished within the period lose its older files because
// the service's answer had to stop short of naming it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "fakes/review_road.hpp"
#include "fakes/tarv_process.hpp"
#include "store/sqlite.hpp"
#include "service/worker_api.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kRetentionDayMs = 86'400'000;

// The four places a job's files live, as the worker writes them, each last
// written `age` ago.
void write_job_files(const fs::path& home, const std::string& id, std::chrono::hours age,
                     const std::string& session = "") {
  write_file(home / "sources" / id / "HEAD", "ref");
  write_file(home / "reviews" / id / "session.json", session.empty() ? "{}" : Json{{"id", session}}.dump());
  write_file(home / "reports" / (id + ".json"), "{}");
  write_file(home / "logs" / (id + ".log"), "log");
  const auto written = fs::file_time_type::clock::now() - age;
  for (const fs::path& path : {home / "sources" / id, home / "reviews" / id, home / "reports" / (id + ".json"),
                               home / "logs" / (id + ".log")}) {
    fs::last_write_time(path, written);
  }
}

bool any_job_file(const fs::path& home, const std::string& id) {
  return fs::exists(home / "sources" / id) || fs::exists(home / "reviews" / id) ||
         fs::exists(home / "reports" / (id + ".json")) || fs::exists(home / "logs" / (id + ".log"));
}

TEST(WorkerRetentionTest, AWorkerAwayThreePeriodsDeletesWhatExpiredMeanwhileOnItsFirstMaintenance) {
  ReviewRoad road("worker");
  const fs::path home = road.worker_home();
  const std::string worker = road.worker_config()["worker"]["id"];
  const std::int64_t now = now_ms();
  const std::int64_t period = 7 * kRetentionDayMs;
  const std::string long_gone = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";
  struct Planted {
    const char* id;
    const char* state;
    std::int64_t updated;
    std::chrono::hours files_age;
  };
  // Finished three periods ago: older than the service lists.
  const Planted old_job{"a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1", "completed", now - 3 * period, 3 * 7 * 24h};
  // Finished one and a half periods ago: still listed, expired.
  const Planted listed_job{"b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2", "cancelled", now - 3 * period / 2, 3 * 7 * 24h};
  // Paused since before the worker went away: unfinished, its files stay.
  const Planted paused_job{"c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3", "paused", now - 3 * period, 3 * 7 * 24h};
  {
    auto store = open_store(road.service_home() / "service.sqlite");
    store->with_lock([&](Connection& connection) {
      int number = 90;
      for (const Planted& job : {old_job, listed_job, paused_job}) {
        put_record(connection, "jobs", job.id,
                   Json{{"id", job.id}, {"key", "acme/widget#" + std::to_string(number)}, {"repo", "acme/widget"},
                        {"number", number}, {"worker", worker}, {"state", job.state}, {"updatedAt", job.updated},
                        {"createdAt", job.updated}, {"session", nullptr}});
        ++number;
      }
    });
  }
  for (const Planted& job : {old_job, listed_job, paused_job}) {
    write_job_files(home, job.id, job.files_age, job.id == old_job.id ? long_gone : "");
  }
  // Files of a job the service has not told this worker about: just written.
  write_job_files(home, "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4", 0h);
  const fs::path transcript = home / "codex" / "sessions" / "2026" / "01" / "02" /
                              ("rollout-2026-01-02T03-04-05-" + long_gone + ".jsonl");
  write_file(transcript, "{}\n");

  road.start();
  // The transcripts go last in a sweep.
  const bool swept = eventually(
      [&] { return !any_job_file(home, old_job.id) && !any_job_file(home, listed_job.id) && !fs::exists(transcript); },
      60s);
  EXPECT_TRUE(swept) << road.worker_err();
  EXPECT_TRUE(fs::exists(home / "sources" / paused_job.id));
  EXPECT_TRUE(fs::exists(home / "logs" / (std::string(paused_job.id) + ".log")));
  EXPECT_TRUE(fs::exists(home / "sources" / "d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4d4"));
  road.stop();
}

// `tarv cleanup` on the worker keeps the month-old files of a job in a state
// the program does not know and of a job row the service cannot read, and
// removes those of the expired job beside them.
TEST(WorkerRetentionTest, CleanupKeepsTheFilesOfEveryJobThatIsNotFinal) {
  ReviewRoad road("worker");
  const fs::path home = road.worker_home();
  const std::string worker = road.worker_config()["worker"]["id"];
  const std::int64_t now = now_ms();
  const std::string failed = "e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5";
  const std::string unreadable = "f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6f6";
  const std::string expired = "a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7";
  {
    auto store = open_store(road.service_home() / "service.sqlite");
    store->with_lock([&](Connection& connection) {
      auto job = [&](const std::string& id, int number, const char* state, std::int64_t updated) {
        return Json{{"id", id},       {"key", "acme/widget#" + std::to_string(number)}, {"repo", "acme/widget"},
                    {"number", number}, {"worker", worker},   {"state", state},
                    {"updatedAt", updated}, {"createdAt", updated}, {"session", nullptr}};
      };
      put_record(connection, "jobs", failed, job(failed, 80, "failed", now - 30 * kRetentionDayMs));
      put_record(connection, "jobs", expired, job(expired, 81, "completed", now - 10 * kRetentionDayMs));
      Json unread = job(unreadable, 82, "reviewing", now - 30 * kRetentionDayMs);
      unread["head"] = "HEAD";
      std::string text = unread.dump();
      text.replace(text.find("\"HEAD\""), 6, "\"\\ud800\"");
      connection.execute("INSERT INTO records VALUES('jobs',?,?)", unreadable, text);
    });
  }
  road.start();
  road.stop_worker();
  write_job_files(home, failed, 30 * 24h);
  write_job_files(home, unreadable, 30 * 24h);
  write_job_files(home, expired, 10 * 24h);

  const TarvRun run = run_tarv({"--format", "json", "cleanup"}, road.worker_env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json({{"worker", {{"removed", {expired}}, {"warnings", Json::array()}}}}));
  EXPECT_FALSE(any_job_file(home, expired));
  for (const std::string& kept : {failed, unreadable}) {
    EXPECT_TRUE(fs::exists(home / "sources" / kept)) << kept;
    EXPECT_TRUE(fs::exists(home / "logs" / (kept + ".log"))) << kept;
  }
  road.stop();
}

// More finished jobs than the answer names by their finish: a job finished
// within the period whose files are older than its cut-off (paused for weeks
// and cancelled two days ago; created just before the cut-off and finished
// just after it) keeps them, and an expired one beside them goes.
TEST(WorkerRetentionTest, CleanupKeepsOldFilesOfJobsFinishedWithinThePeriodBeyondTheNewest) {
  ReviewRoad road("worker");
  const fs::path home = road.worker_home();
  const std::string worker = road.worker_config()["worker"]["id"];
  const std::string paused_long = "b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8b8";
  const std::string across_cut = "c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9c9";
  const std::string expired = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  road.start();
  road.stop_worker();
  // Stored once the worker's runtime has ended: only the command's answer
  // reads them.
  const std::int64_t now = now_ms();
  const std::int64_t day = kRetentionDayMs;
  const std::int64_t hour = 3'600'000;
  {
    auto store = open_store(road.service_home() / "service.sqlite");
    store->with_lock([&](Connection& connection) {
      run_transaction(connection, [&](Connection& c) {
        // Reviews that took a minute, finished a second ago: more than the
        // answer names.
        c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                              "INSERT INTO records SELECT 'jobs', 'r'||i, json_object('id','r'||i,"
                              "'key','acme/widget#100','repo','acme/widget','number',100,'worker',?1,"
                              "'state','completed','session',NULL,'createdAt',?2-60000,'updatedAt',?2) FROM n",
                              kMaintenanceFinishedJobLimit + 1),
                  worker, now - 1000);
        auto job = [&](const std::string& id, int number, const char* state, std::int64_t created,
                       std::int64_t updated) {
          put_record(c, "jobs", id,
                     Json{{"id", id}, {"key", "acme/widget#" + std::to_string(number)}, {"repo", "acme/widget"},
                          {"number", number}, {"worker", worker}, {"state", state}, {"createdAt", created},
                          {"updatedAt", updated}, {"session", nullptr}});
        };
        job(paused_long, 90, "cancelled", now - 40 * day, now - 2 * day);
        job(across_cut, 91, "completed", now - 7 * day - 2 * hour, now - 7 * day + 2 * hour);
        job(expired, 92, "completed", now - 9 * day - hour, now - 9 * day);
      });
    });
  }
  write_job_files(home, paused_long, 30 * 24h);
  write_job_files(home, across_cut, 7 * 24h + 1h);
  write_job_files(home, expired, 9 * 24h);

  const TarvRun run = run_tarv({"--format", "json", "cleanup"}, road.worker_env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json({{"worker", {{"removed", {expired}}, {"warnings", Json::array()}}}}));
  EXPECT_FALSE(any_job_file(home, expired));
  for (const std::string& kept : {paused_long, across_cut}) {
    EXPECT_TRUE(fs::exists(home / "sources" / kept)) << kept;
    EXPECT_TRUE(fs::exists(home / "logs" / (kept + ".log"))) << kept;
  }
  road.stop();
}

}  // namespace
}  // namespace tarv::test
