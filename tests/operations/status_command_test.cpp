// `status` and the daily update notice.
#include <unistd.h>

#include <limits>

#include "operator_host.hpp"
#include "util/process_identity.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;
// Compared as the complete standard error in several tests, so it includes the line end.
const char* const kNotice = "A Tarv update is available. Run tarv update when ready.\n";
const Json kStatus = Json::parse(
    R"({"repos":[{"name":"owner/repo","policy":"everyone"}],"workers":[],"jobs":[{"state":"queued","repo":"owner/repo","number":3,"updatedAt":1}],"draining":false})");

// The host has the service role and its fake service answers the status request. The release host
// keeps its default answer unless a test gives it another route, and the result of the update
// check is read back from update-status.json.
class StatusCommand : public OperatorHost {
 protected:
  void SetUp() override {
    configure("service");
    service.answer("GET", "status", kStatus);
  }

  Json update_status() const { return Json::parse(read_file(home / "update-status.json")); }
  void store_update_status(const Json& value) { write_file(home / "update-status.json", value.dump()); }

  // The server is destroyed on return, so the URL had a listener only for a moment and connections
  // to it now fail.
  std::string unreachable_url() {
    RoutedHttpServer gone;
    return gone.url();
  }
};

TEST_F(StatusCommand, PrintsTheServiceDocumentAndRecordsTheCheck) {
  // Taken before the run as a lower bound, because the exact time of the check cannot be known.
  const std::int64_t before = now_ms();
  const TarvRun run = tarv({"--format", "json", "status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, kStatus.dump(2) + "\n");
  EXPECT_EQ(run.err, "");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/admin/status");
  const Json stored = update_status();
  EXPECT_GE(stored["checkedAt"].get<std::int64_t>(), before);
  // The time is copied from the stored document and everything else is fixed, so a missing or
  // additional field makes the texts differ.
  EXPECT_EQ(stored.dump(), (Json{{"checkedAt", stored["checkedAt"]}, {"available", false}, {"version", "0.3.1"},
                                 {"cached", false}})
                               .dump());
  EXPECT_EQ(release_host.requests().size(), 1u);
  EXPECT_EQ(tarv({"status"}).status, 0);
}

TEST_F(StatusCommand, NewerReleaseGivesTheNoticeOnStandardError) {
  // The last part is 10 against the installed 1, so this release is newer than 0.3.1.
  release_host.route("GET", "/latest.txt", text_response(200, "0.3.10\n"));
  const TarvRun run = tarv({"--format", "json", "status"});
  EXPECT_EQ(run.status, 0);
  // The notice goes to standard error, which leaves standard output a single JSON document even
  // when an update is waiting.
  EXPECT_EQ(run.out, kStatus.dump(2) + "\n");
  EXPECT_EQ(run.err, kNotice);
  EXPECT_EQ(update_status()["available"], true);
  EXPECT_EQ(update_status()["version"], "0.3.10");
}

TEST_F(StatusCommand, ReusesACheckYoungerThanADay) {
  // At 23 hours the stored answer still counts. It says 0.4.0 while the release host would not, so
  // the notice can only come from the file.
  const Json stored{{"checkedAt", now_ms() - 23 * kHourMs}, {"available", true}, {"version", "0.4.0"}, {"cached", false}};
  store_update_status(stored);
  const TarvRun run = tarv({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, kNotice);
  EXPECT_TRUE(release_host.requests().empty());
  // A reused check is not written again. A new checkedAt would push the next real check further
  // away with every run.
  EXPECT_EQ(update_status(), stored);

  // The far past as well: the age of the check must not overflow.
  for (const Json& checked_at : {Json(now_ms() - 24 * kHourMs), Json(now_ms() + kHourMs),
                                 Json(static_cast<double>(now_ms())), Json(std::numeric_limits<std::int64_t>::min())}) {
    // The count below is meant for this round only.
    release_host.clear_requests();
    store_update_status(Json{{"checkedAt", checked_at}, {"available", true}, {"version", "0.4.0"}, {"cached", false}});
    const TarvRun again = tarv({"status"});
    EXPECT_EQ(again.err, "") << checked_at;
    EXPECT_EQ(release_host.requests().size(), 1u) << checked_at;
    // The stored document claimed an update. False shows that the fresh answer replaced it.
    EXPECT_EQ(update_status()["available"], false);
  }
}

TEST_F(StatusCommand, UnreachableReleaseHostOnlyWarns) {
  release_base_url = unreachable_url();
  TarvRun run = tarv({"--format", "json", "status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kStatus.dump(2) + "\n");
  Json stored = update_status();
  ASSERT_TRUE(stored["warning"].is_string());
  // The printed line and the stored warning are the same text, and the command still succeeds
  // because the update check is secondary to the status.
  EXPECT_EQ(run.err, stored["warning"].get<std::string>() + "\n");
  // With no earlier answer to fall back on, the fields are present but null: unknown, not "no
  // update".
  EXPECT_EQ(stored["available"], nullptr);
  EXPECT_EQ(stored["version"], nullptr);
  EXPECT_EQ(stored["cached"], false);

  // An older answer is carried over, and both lines show.
  store_update_status(Json{{"checkedAt", now_ms() - 25 * kHourMs}, {"available", true}, {"version", "0.4.0"},
                           {"cached", false}});
  run = tarv({"status"});
  EXPECT_EQ(run.status, 0);
  stored = update_status();
  // The notice comes first and then the warning, each on its own line.
  EXPECT_EQ(run.err, kNotice + stored["warning"].get<std::string>() + "\n");
  EXPECT_EQ(stored["available"], true);
  EXPECT_EQ(stored["version"], "0.4.0");
  // Marks the version as carried over from an earlier check and not confirmed by this one.
  EXPECT_EQ(stored["cached"], true);

  // A malformed latest.txt is a warning too.
  release_base_url = release_host.url();
  // Two parts instead of three, so it is not a release version.
  release_host.route("GET", "/latest.txt", text_response(200, "0.4\n"));
  // Otherwise the 0.4.0 carried over above would add its notice to the expected output.
  std::filesystem::remove(home / "update-status.json");
  run = tarv({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Invalid stable Tarv release version: 0.4\n");
}

// A release host's escape sequences reach neither the terminal nor the
// stored check; a check stored raw by an older release is printed replaced.
TEST_F(StatusCommand, ReleaseHostTextIsPrintedAndStoredWithoutControls) {
  const std::string r = "\xEF\xBF\xBD";
  // One replacement for each control: the ESC before the title, the BEL and the ESC that follow
  // each other, and the CR at the end. The printable rest of each sequence stays. The last newline
  // is the one that ends the printed line.
  const std::string shown = "Invalid stable Tarv release version: 0" + r + "]0;owned" + r + r + "[31m4" + r + "\n";
  release_host.route("GET", "/latest.txt", text_response(200, "0\x1b]0;owned\x07\x1b[31m4\r\n"));
  TarvRun run = tarv({"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, shown);
  EXPECT_EQ(update_status()["warning"].get<std::string>() + "\n", shown);

  // The time is current, so the stored warning is used as it stands, with its raw controls. They
  // must be replaced when printing, since the file was not written by this run.
  store_update_status(Json{{"checkedAt", now_ms()}, {"warning", "0\x1b]0;owned\x07\x1b[31m4\r"}});
  run = tarv({"status"});
  // The stored text lacks the introductory words, so the expected line is the part of shown that
  // begins at the "0".
  EXPECT_EQ(run.err, shown.substr(shown.find("0" + r)));
}

TEST_F(StatusCommand, UnreachableServiceFailsWithoutUpdateCheck) {
  configure("service", Json{{"serviceUrl", unreachable_url()}});
  const TarvRun run = tarv({"status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Error: Could not reach Tarv at ", 0), 0u) << run.err;
  // The service is asked first and its failure ends the command, so there is no update check and
  // no file recording one.
  EXPECT_TRUE(release_host.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home / "update-status.json"));
}

// A worker's status comes from worker-status.json in its own home, checked against the runtime
// lock. SetUp replaces the parent's and leaves the fake service without a status answer.
class WorkerHostStatus : public StatusCommand {
 protected:
  void SetUp() override { configure("worker"); }

  // Gives the host a live runtime with a matching start time, so a test can decide through the pid
  // in the status file whether that file belongs to it.
  void runtime_lock_names_this_process() {
    write_file(home / "runtime.lock",
               Json{{"pid", getpid()}, {"start", process_start_time(getpid()).value()}, {"nonce", std::string(32, 'a')}}
                   .dump());
  }
};

TEST_F(WorkerHostStatus, MissingStatusFile) {
  TarvRun run = tarv({"--format", "json", "status"});
  // Having no status yet is a normal state of a worker and no failure, in either format.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\n  \"message\": \"No worker status yet. Run tarv start, then tarv doctor to check this worker.\"\n}\n");
  run = tarv({"status"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Worker is not running. Run tarv start, then tarv doctor to check this worker."),
            std::string::npos)
      << run.out;
  // The service is not asked, even though the configuration contains its address.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(WorkerHostStatus, CorrectsAStatusLeftByADeadRuntime) {
  // The file claims a running, connected worker with a job under review, but for pid 1.
  const Json file = Json::parse(R"({"version":1,"pid":1,"updatedAt":5,"state":"running","connection":"connected",
      "active":[{"id":"j","repo":"owner/repo","number":3,"state":"reviewing"}]})");
  write_file(home / "worker-status.json", file.dump());
  runtime_lock_names_this_process();  // a live runtime, but another pid than the file's
  TarvRun run = tarv({"status"});
  EXPECT_NE(run.out.find("Worker is not running."), std::string::npos) << run.out;
  // The job of the dead runtime must not be listed as if it were still being worked on.
  EXPECT_EQ(run.out.find("owner/repo"), std::string::npos) << run.out;
  run = tarv({"--format", "json", "status"});
  // The correction applies to the readable text only. JSON output gives the file's contents
  // unchanged.
  EXPECT_EQ(Json::parse(run.out), file);

  Json live = file;
  // With the pid equal to the lock's, the same contents are believed and the job appears.
  live["pid"] = getpid();
  write_file(home / "worker-status.json", live.dump());
  run = tarv({"status"});
  EXPECT_EQ(run.out.find("Worker is not running."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("owner/repo"), std::string::npos) << run.out;

  // A damaged file is an error, unlike a missing one, which only means that nothing has been
  // written yet.
  write_file(home / "worker-status.json", "{");
  run = tarv({"status"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("Error: Invalid JSON in ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace tarv::test
