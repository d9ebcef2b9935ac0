// Retention of local review files: which jobs expire, what is deleted, which
// transcripts stay, and that no link is followed.
#include <gtest/gtest.h>

#include <filesystem>

#include "retention/retention.hpp"
#include "test_support.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Times are milliseconds since 1970. A fixed present makes expiry exact to the millisecond.
constexpr double kNow = 1'800'000'000'000.0;
constexpr double kDay = 86'400'000.0;
const std::string kSessionA = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";
// Written in capitals so that matching transcript names against lower-case digits alone would
// leave its file behind.
const std::string kSessionB = "0199AAAA-BBBB-7CCC-8DDD-EEEEFFFF0002";
const std::string kSessionC = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0003";

// updated is a Json so that a case can pass a text instead of a number. A null session leaves the
// member out altogether.
Json job(const std::string& id, const std::string& state, Json updated, Json session = nullptr) {
  Json record{{"id", id}, {"state", state}, {"updatedAt", std::move(updated)}};
  if (!session.is_null()) record["session"] = std::move(session);
  return record;
}

// Builds a name with the session id at its end, just before the extension, which is how a
// transcript is tied to its session.
std::string transcript(const std::string& session, const std::string& ext = ".jsonl") {
  return "rollout-2026-01-02T03-04-05-" + session + ext;
}

class Retention : public ::testing::Test {
 protected:
  TempDir dir;
  // Must stay below dir, because members are initialised in declaration order and this path is
  // built from it. The directory itself is not created here, which the test for a missing home
  // depends on.
  fs::path home = dir / "home";

  // All four targets of a job.
  void job_files(const std::string& id) {
    // Sources and reviews hold a directory per job, reports and logs a single file named after it.
    write_file(home / "sources" / id / "HEAD", "ref");
    write_file(home / "reviews" / id / "session.json", "{}");
    write_file(home / "reports" / (id + ".json"), "{}");
    write_file(home / "logs" / (id + ".log"), "log");
  }
  bool any_file_of(const std::string& id) {
    return fs::exists(home / "sources" / id) || fs::exists(home / "reviews" / id) ||
           fs::exists(home / "reports" / (id + ".json")) || fs::exists(home / "logs" / (id + ".log"));
  }
};

TEST_F(Retention, DeletesTheFilesOfExpiredJobsOnly) {
  // Completed, cancelled and superseded jobs can expire; failed, paused and reviewing ones stay
  // even after 300 days. An age of exactly seven days counts as expired, one millisecond less does
  // not. A date given as text never expires, and ids that are "..", contain a solidus or have 101
  // characters are passed over without a warning.
  const Json jobs = Json::array({
      job("done", "completed", kNow - 7 * kDay),           // exactly at the limit
      job("young", "completed", kNow - 7 * kDay + 1),      // one millisecond later
      job("cancel", "cancelled", kNow - 30 * kDay),
      job("super", "superseded", kNow - 30 * kDay),
      job("failed", "failed", kNow - 300 * kDay),
      job("paused", "paused", kNow - 300 * kDay),
      job("busy", "reviewing", kNow - 300 * kDay),
      job("textdate", "completed", "1"),
      job("nothing", "completed", 0),                      // expired without files
      job("..", "completed", 0),
      job("a/b", "completed", 0),
      job(std::string(101, 'x'), "completed", 0),
  });
  for (const char* id : {"done", "young", "cancel", "super", "failed", "paused", "busy", "textdate"}) job_files(id);
  // "sources/.." is home itself, so deleting for the id ".." would take this file with it.
  write_file(home / "x" / "keep", "outside");

  const Json report = prune_expired_state(home, jobs, 7, kNow);
  // The job named "nothing" is listed although it had no files: removed names the expired jobs
  // handled, in input order, not files found.
  EXPECT_EQ(report, (Json{{"removed", {"done", "cancel", "super", "nothing"}}, {"warnings", Json::array()}}));
  for (const char* id : {"done", "cancel", "super"}) EXPECT_FALSE(any_file_of(id)) << id;
  for (const char* id : {"young", "failed", "paused", "busy", "textdate"}) {
    EXPECT_TRUE(fs::exists(home / "sources" / id) && fs::exists(home / "logs" / (std::string(id) + ".log"))) << id;
  }
  EXPECT_TRUE(fs::exists(home / "x" / "keep"));
}

TEST_F(Retention, PeriodSettingAndItsRefusals) {
  job_files("old");
  const Json jobs = Json::array({job("old", "completed", kNow - 1000)});
  // Zero days: anything final updated before now is expired.
  EXPECT_EQ(prune_expired_state(home, jobs, 0, kNow)["removed"], Json::array({"old"}));
  // Without retentionDays the period is 7 days, so a job from 1970 goes.
  job_files("ancient");
  // run_retention takes no time argument and uses the real clock, hence a job dated five
  // milliseconds after 1970.
  EXPECT_EQ(run_retention(home, Json::object(), Json::array({job("ancient", "completed", 5)}))["removed"],
            Json::array({"ancient"}));
  job_files("recent");
  const Json recent = Json::array({job("recent", "completed", kNow)});  // 2027: newer than now - 7 days
  EXPECT_EQ(run_retention(home, Json{{"retentionDays", 7}}, recent)["removed"], Json::array());

  const std::string bad = "Retention days and current time must be finite nonnegative values";
  // A setting that is present must be a number. Null is refused and does not fall back to the
  // default the way an absent setting does.
  for (const Json& days : {Json("7"), Json(nullptr)}) {
    EXPECT_EQ(error_message_of([&] { run_retention(home, Json{{"retentionDays", days}}, jobs); }), bad);
  }
  EXPECT_EQ(error_message_of([&] { prune_expired_state(home, jobs, -1, kNow); }), bad);
  // NaN compares false with everything, so a simple check for negative values would let it
  // through.
  EXPECT_EQ(error_message_of([&] { prune_expired_state(home, jobs, 7, std::nan("")); }), bad);
  EXPECT_TRUE(fs::exists(home / "sources" / "recent"));
}

TEST_F(Retention, HomeMissingOrALink) {
  // With no home there is nothing to prune, and the expired job is not listed either.
  EXPECT_EQ(prune_expired_state(home, Json::array({job("a", "completed", 0)}), 7, kNow),
            (Json{{"removed", Json::array()}, {"warnings", Json::array()}}));
  const fs::path real = dir / "real";
  write_file(real / "logs" / "a.log", "log");
  // A linked home stops the whole run with an error, whereas a linked directory inside home is
  // only warned about.
  fs::create_directory_symlink(real, home);
  EXPECT_EQ(error_message_of([&] { prune_expired_state(home, Json::array({job("a", "completed", 0)}), 7, kNow); }),
            "Retention skipped non-directory or linked path: " + home.string());
  EXPECT_TRUE(fs::exists(real / "logs" / "a.log"));
}

TEST_F(Retention, FollowsNoLinks) {
  const fs::path outside = dir / "outside";
  write_file(outside / "report-target.json", "keep");
  write_file(outside / "reviews" / "gone" / "session.json", "keep");
  write_file(outside / "inner" / "file", "keep");
  job_files("gone");
  fs::remove(home / "reports" / "gone.json");
  // The expired job's report is a link to a file outside. Deletion has to remove the link and
  // leave its target.
  fs::create_symlink(outside / "report-target.json", home / "reports" / "gone.json");
  // This link sits inside a tree that is deleted recursively, where following it would empty the
  // directory outside.
  fs::create_directory_symlink(outside / "inner", home / "sources" / "gone" / "link");
  // `reviews` itself a link: warned once for both jobs, neither listed.
  fs::remove_all(home / "reviews");
  fs::create_directory_symlink(outside / "reviews", home / "reviews");
  // Comes after the link is made, so this job's review file is written through it into the outside
  // directory.
  job_files("other");

  const Json report = prune_expired_state(
      home, Json::array({job("gone", "completed", 0), job("other", "completed", 0), job("live", "queued", 0)}), 7, kNow);
  const std::string warning = "Retention skipped non-directory or linked path: " + (home / "reviews").string();
  EXPECT_EQ(report, (Json{{"removed", Json::array()}, {"warnings", {warning}}}));
  // Asks about the link itself; a plain existence test would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(home / "reports" / "gone.json"));
  EXPECT_FALSE(fs::exists(home / "sources" / "gone"));
  // One skipped target does not stop the others: the log goes although the job is not reported as
  // removed.
  EXPECT_FALSE(fs::exists(home / "logs" / "other.log"));
  for (const char* kept : {"report-target.json", "reviews/gone/session.json", "inner/file"}) {
    EXPECT_EQ(read_file(outside / kept), "keep") << kept;
  }
}

// Transcripts belong to sessions, not to jobs, so a session is protected as soon as one live job
// refers to it, directly or through a delegated task.
TEST_F(Retention, TranscriptsStayWhileAnyLiveJobUsesThem) {
  const fs::path sessions = home / "codex" / "sessions";
  const fs::path deep = sessions / "2026" / "01" / "02";
  // The files lie three directories deep, so the search has to descend; archived transcripts are
  // placed directly in their folder.
  for (const std::string& id : {kSessionA, kSessionB, kSessionC}) write_file(deep / transcript(id), "{}");
  // Same session but another extension: this file must survive, as only .jsonl names count as
  // transcripts.
  write_file(deep / transcript(kSessionA, ".json"), "{}");
  write_file(home / "codex" / "archived_sessions" / transcript(kSessionA), "{}");
  // A live job's delegated task names C; the expired job's task names B.
  write_file(home / "reviews" / "live" / "tasks" / "t1.json", Json{{"session", kSessionC}}.dump());
  write_file(home / "reviews" / "old" / "tasks" / "t1.json", Json{{"session", kSessionB}}.dump());
  // An unreadable task record yields a warning and nothing worse. Its neighbour is still read, so
  // B is deleted and the job is still listed as removed.
  write_file(home / "reviews" / "old" / "tasks" / "bad.json", "{");
  // C is also an expired job's own session; a shared one with a live job stays.
  const Json jobs = Json::array({
      job("old", "completed", 0, Json{{"id", kSessionA}}),
      job("old2", "completed", 0, kSessionC),
      job("live", "reviewing", kNow),
  });

  const Json report = prune_expired_state(home, jobs, 7, kNow);
  EXPECT_EQ(report["removed"], Json::array({"old", "old2"}));
  ASSERT_EQ(report["warnings"].size(), 1u);
  EXPECT_TRUE(report["warnings"][0].get<std::string>().starts_with("Cannot read delegated session record bad.json: "));
  EXPECT_FALSE(fs::exists(deep / transcript(kSessionA)));
  EXPECT_FALSE(fs::exists(home / "codex" / "archived_sessions" / transcript(kSessionA)));
  EXPECT_FALSE(fs::exists(deep / transcript(kSessionB)));
  EXPECT_TRUE(fs::exists(deep / transcript(kSessionA, ".json")));
  // C belongs to an expired job, but the live job's task names it, and that outweighs the expiry.
  EXPECT_TRUE(fs::exists(deep / transcript(kSessionC)));

  // A job that shares the expired session with a live one keeps it.
  write_file(deep / transcript(kSessionA), "{}");
  // Job y is as old as x, yet its queued state makes it live, so age alone does not release the
  // session.
  prune_expired_state(home, Json::array({job("x", "completed", 0, kSessionA), job("y", "queued", 0, kSessionA)}), 7,
                      kNow);
  EXPECT_TRUE(fs::exists(deep / transcript(kSessionA)));
}

}  // namespace
}  // namespace tarv::test
