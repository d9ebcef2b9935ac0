// The operator's commands run as the real executable against `tarv run`
// (role "service") and the fake GitHub, with the GitHub CLI stand-in
// supplying the operator's login and token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "fakes/tarv_process.hpp"
#include "fakes/tool_standins.hpp"
#include "sample_values.hpp"
#include "service_fixture.hpp"
#include "store/job_upsert.hpp"
#include "store/record_rows.hpp"
#include "util/json_file.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using test::FakeGitHub;

// Each test drives commands as child processes and checks their effect in two places: the
// command's own output, and the records read straight from the store through with_store. The
// service isn't started here. A test first fills the fake GitHub, and where needed the store, then
// calls start().
class OperatorCommandsTest : public test::ServiceTest {
 protected:
  // tools_ is built from bin_'s path, so bin_ has to stay declared above it: members are
  // constructed in the order of declaration, not in the order of this list.
  OperatorCommandsTest() : tools_(home_.path(), bin_.path(), {"gh"}) {}

  void SetUp() override {
    config_["operator"] = "lead";
    // The port must already be in config_ at this point; the commands and the service have to
    // agree on it.
    config_["serviceUrl"] = "http://127.0.0.1:" + std::to_string(config_["port"].get<int>());
    github_.add_user_token("gho_lead", "Lead", 11);
    tools_.add_rule("gh", Json{{"args", {"api", "user"}}, {"stdout", R"({"login":"lead","id":11})"}});
    // The output ends in a newline, as a command line tool prints it, while the token registered
    // above has none. The newline must be cut off before the two can match.
    tools_.add_rule("gh", Json{{"prefix", {"auth", "token"}}, {"stdout", "gho_lead\n"}});
  }

  // Pull requests are numbered 1 to count, which is what the excluded lists are later compared
  // with. All share one head and the author "lead", so within a repository only the number tells
  // them apart.
  void add_repo_with_pulls(const std::string& name, std::int64_t installation, int count) {
    github_.add_repo(name, installation);
    for (int number = 1; number <= count; ++number) {
      github_.add_pull(name, FakeGitHub::make_pull(number, "1111111111111111111111111111111111111111", "main", "lead"));
    }
  }

  test::TarvRun tarv(std::vector<std::string> args) {
    return test::run_tarv(args, {{"TARV_HOME", home_.path().string()},
                                 {"HOME", home_.path().string()},
                                 {"PATH", tools_.path_value()}});
  }

  // The command's text output; it must succeed.
  std::string text(const std::vector<std::string>& args) {
    const auto run = tarv(args);
    // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void. args
    // must hold at least the command's name.
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
    return run.out;
  }

  // The vector is taken by value because the format option is put in front of it: {"pair"} becomes
  // --format json pair, which is why the failure message names args[2]. A failed command gives a
  // null Json, so the test reports the status and the error text instead of stopping in the
  // parser.
  Json json(std::vector<std::string> args) {
    args.insert(args.begin(), {"--format", "json"});
    const auto run = tarv(args);
    EXPECT_EQ(run.status, 0) << args[2] << ": " << run.err;
    return run.status == 0 ? Json::parse(run.out) : Json();
  }

  // Keeps the order in which select_records gives the jobs; tests that index the result rely on
  // it.
  std::vector<Json> jobs_of(const std::string& repo) {
    std::vector<Json> found;
    for (const Json& job : with_store([](Connection& c) { return select_records(c, kJobsKind); })) {
      if (job["repo"] == repo) found.push_back(job);
    }
    return found;
  }

  // The name is the record's id, so it must be the stored lowercase spelling. A missing record
  // gives a null Json.
  Json repo(const std::string& name) {
    return with_store([&](Connection& c) { return select_record(c, kReposKind, name); }).value_or(Json());
  }

  test::TempDir bin_;
  test::ToolStandins tools_;
};

// The sizes are chosen around the catch-up threshold: ten pull requests are still queued, eleven
// are one too many, and the two of acme/tool get their jobs at enrollment. Later steps build on
// the records left by earlier ones, so the order matters.
TEST_F(OperatorCommandsTest, EnrollCatchUpAndRelease) {
  add_repo_with_pulls("acme/widget", 7, 10);
  add_repo_with_pulls("acme/gadget", 8, 11);
  add_repo_with_pulls("acme/tool", 9, 2);
  start();

  const Json paired = json({"pair"});
  const std::string worker = paired["id"];
  EXPECT_EQ(paired["token"].get<std::string>().size(), 64u);
  // This makes a second pairing, just to see the text form. The repositories below go to the first
  // worker.
  EXPECT_NE(text({"pair"}).find("Worker pairing created."), std::string::npos);

  // Given in mixed case on purpose: the answer and the record id are lowercase.
  const std::string enrolled = text({"enroll", "Acme/Widget", "--worker", worker});
  EXPECT_NE(enrolled.find("Enrolled acme/widget."), std::string::npos) << enrolled;
  EXPECT_NE(enrolled.find("10 already-open pull requests are excluded."), std::string::npos) << enrolled;
  Json widget = repo("acme/widget");
  std::vector<std::string> keys;
  for (auto it = widget.begin(); it != widget.end(); ++it) keys.push_back(it.key());
  // Comparing vectors also pins the order of the members, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "installation", "worker", "policy", "authors", "requesters",
                                            "settings", "enrolledAt", "excluded"}));
  EXPECT_EQ(widget["worker"], worker);
  EXPECT_EQ(widget["authors"], Json({"lead"}));
  // Without --include-backlog every pull request open at enrollment is listed, here all ten.
  EXPECT_EQ(widget["excluded"], Json({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  json({"enroll", "acme/gadget", "--worker", worker});

  // A repeat is refused before GitHub hears of it; a re-enrollment changes
  // only the installation.
  github_.clear_requests();
  const auto repeat = tarv({"enroll", "acme/widget", "--worker", worker});
  EXPECT_EQ(repeat.status, 1);
  // The whole of standard error is compared, so an extra line or notice would fail this too.
  EXPECT_EQ(repeat.err,
            "Error: Repository is already enrolled. Use tarv repo-config to change it, or --reenroll after changing "
            "the GitHub App installation.\n");
  EXPECT_TRUE(github_.requests().empty());
  // Moves the repository to installation 17, and gives that installation the App's own
  // permissions, before the re-enrollment asks for it.
  github_.with_state([](test::FakeGitHubState& s) {
    s.repos.at("acme/widget").installation = 17;
    s.installations[17] = s.app["permissions"];
  });
  json({"enroll", "acme/widget", "--worker", worker, "--reenroll"});
  // The record read before is edited by hand and compared as text. Any other change, such as a new
  // enrolledAt, a lost exclusion or a different member order, makes the two dumps differ.
  widget["installation"] = 17;
  EXPECT_EQ(repo("acme/widget").dump(), widget.dump());

  // With the backlog: the answer still lists it, the record no longer does.
  const Json tool = json({"enroll", "acme/tool", "--worker", worker, "--include-backlog"});
  EXPECT_EQ(tool["excluded"], Json({1, 2}));
  EXPECT_EQ(repo("acme/tool")["excluded"], Json::array());
  // Enrollment itself queued these two, which is why the catch-up below counts nothing for
  // acme/tool.
  EXPECT_EQ(jobs_of("acme/tool").size(), 2u);

  // Threshold 10: ten candidates are queued, eleven are held.
  const Json caught_up = json({"catch-up", "--include-backlog"});
  EXPECT_EQ(caught_up, Json::parse(R"({"acme/widget":{"queued":10,"held":0},"acme/gadget":{"queued":0,"held":11},
                                      "acme/tool":{"queued":0,"held":0}})"));
  EXPECT_EQ(jobs_of("acme/widget").size(), 10u);
  // A loop over no jobs would pass unseen; the count of eleven is held down by the answer above
  // and by the release below.
  for (const Json& job : jobs_of("acme/gadget")) EXPECT_EQ(job["state"], "held");
  const std::string shown = text({"catch-up"});
  EXPECT_NE(shown.find("Catch-up scan complete."), std::string::npos) << shown;
  EXPECT_NE(shown.find("acme/gadget"), std::string::npos) << shown;

  EXPECT_EQ(text({"release", "acme/gadget"}), "Released 11 reviews into the review queue.\n");
  for (const Json& job : jobs_of("acme/gadget")) EXPECT_EQ(job["state"], "queued");
  // Without a repository name the release covers all of them, and by now nothing is held.
  EXPECT_EQ(json({"release"}), Json({{"released", 0}}));
}

// Follows one pull request through review, pause, restart, pause and resume. No worker asks for
// work here, so a job stays in the state the last command gave it.
TEST_F(OperatorCommandsTest, SettingsAndTheQueueOfOnePullRequest) {
  add_repo_with_pulls("acme/widget", 7, 1);
  start();
  const std::string worker = json({"pair"})["id"];
  json({"enroll", "acme/widget", "--worker", worker});

  const std::string policy = text({"policy", "acme/widget", "--everyone", "--requesters", "lead,maint2"});
  EXPECT_NE(policy.find("Updated acme/widget."), std::string::npos) << policy;
  EXPECT_EQ(repo("acme/widget")["policy"], "everyone");
  EXPECT_EQ(repo("acme/widget")["requesters"], Json({"lead", "maint2"}));
  const Json configured = json({"repo-config", "acme/widget", "--model", "m1", "--timeout-seconds", "90"});
  // The option is given in seconds and stored in milliseconds: 90 becomes 90000. The whole object
  // is compared, so no unset option may appear in it.
  EXPECT_EQ(configured["settings"], Json({{"model", "m1"}, {"timeoutMs", 90000}}));

  // Pull request 1 was open at enrollment and is therefore excluded, yet a review asked for by
  // hand is queued.
  const Json reviewed = json({"review", "acme/widget", "1"});
  EXPECT_EQ(reviewed["state"], "queued");
  EXPECT_EQ(reviewed["manual"], true);
  EXPECT_EQ(text({"pause", "acme/widget", "1"}),
            "Pause requested for acme/widget #1.\nUse tarv resume OWNER/REPO NUMBER to continue saved work.\n");
  EXPECT_EQ(jobs_of("acme/widget")[0]["state"], "paused");

  const Json restarted = json({"restart", "acme/widget", "1"});
  EXPECT_NE(restarted["id"], reviewed["id"]);
  // Index 0 is still the first job. The restart left it in the store as superseded and added a new
  // one with its own id.
  EXPECT_EQ(jobs_of("acme/widget")[0]["state"], "superseded");

  json({"pause", "acme/widget", "1"});
  const Json resumed = json({"resume", "acme/widget", "1", "--effort", "high"});
  // The same id shows that resume continues the paused job, where restart made a new one.
  EXPECT_EQ(resumed["id"], restarted["id"]);
  EXPECT_EQ(resumed["state"], "queued");
  // The model comes from the repo-config call above and the effort from the resume option:
  // resuming lays its options over the job's settings and doesn't replace them.
  EXPECT_EQ(resumed["settings"]["model"], "m1");
  EXPECT_EQ(resumed["settings"]["effort"], "high");
  EXPECT_EQ(resumed["settingsChanges"].size(), 1u);
  // The job is queued again, so there is nothing paused left to resume.
  const auto refused = tarv({"resume", "acme/widget", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: No paused review with saved work to resume\n");

  // A fresh update check: status asks no release host.
  write_json_file(home_.path() / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}});
  EXPECT_EQ(text({"drain"}), "New reviews are on hold. Active reviews will finish.\nRun tarv undrain to accept new "
                             "reviews again.\n");
  EXPECT_EQ(json({"status"})["draining"], true);
  EXPECT_EQ(text({"undrain"}), "Tarv is accepting new reviews again.\n");
  EXPECT_EQ(json({"status"})["draining"], false);
  EXPECT_EQ(json({"cleanup"}), Json({{"service", {{"cleaned", true}}}}));
  // The operator's token reached GitHub and nothing else.
  EXPECT_EQ(run_->err().find("gho_lead"), std::string::npos);
}

// A job row that SQLite holds but the JSON reader refuses, first in its
// worker's queue: every command and the worker go on past it, one notice
// names it, and the row stays as it was.
TEST_F(OperatorCommandsTest, AnUnreadableJobRowIsPassedOverAndKept) {
  github_.add_repo("acme/widget", 7);
  for (int number : {1, 2}) github_.add_pull("acme/widget", FakeGitHub::make_pull(number, test::kHead1));
  const Json repo = {{"name", "acme/widget"}, {"installation", 7},         {"worker", "w1"},
                     {"policy", "everyone"},  {"authors", Json::array()}, {"enrolledAt", 1}};
  enroll(repo);
  const std::string unreadable =
      R"({"id":"bad","key":"acme/widget#1","repo":"acme/widget","number":1,"head":"\ud800","target":"main",)"
      R"("worker":"w1","state":"queued","priority":2,"nextAt":0,"updatedAt":1})";
  const std::string good = with_store([&](Connection& connection) {
    put_record(connection, kWorkersKind, "w1",
               Json{{"id", "w1"}, {kWorkerTokenDigestMember, worker_token_digest(test::kWorkerToken)}});
    // Written with plain SQL, since the text can't be turned into a Json to hand to put_record. It
    // goes in before the good job, and all of this happens before the service starts.
    connection.execute("INSERT INTO records VALUES('jobs','bad',?)", unreadable);
    return upsert_pr_job(connection, repo, FakeGitHub::make_pull(2, test::kHead1), Json::object())["id"]
        .get<std::string>();
  });
  start();

  write_json_file(home_.path() / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}});
  const Json status = json({"status"});
  ASSERT_EQ(status["jobs"].size(), 1u);
  EXPECT_EQ(status["jobs"][0]["id"], good);
  EXPECT_NE(text({"status"}).find("acme/widget #2"), std::string::npos);
  EXPECT_EQ(json({"release"}), Json({{"released", 0}}));
  // Pull request 1 has no job that can be read: catch-up queues one.
  EXPECT_EQ(json({"catch-up"}), Json::parse(R"({"acme/widget":{"queued":1,"held":0}})"));

  // Speaks to the service as worker w1 would; the token matches the digest stored with w1 above.
  // Any status but 200 is reported and gives a null Json.
  auto work = [&](const std::string& action, const Json& body) {
    const auto response =
        request("POST", "/worker/" + action, {{"Authorization", "Bearer " + test::kWorkerToken}}, body.dump());
    EXPECT_EQ(response.status, 200) << action << ": " << response.body;
    return response.status == 200 ? Json::parse(response.body) : Json();
  };
  const Json maintenance = work("maintenance", Json::object());
  // Three jobs: the unreadable one, the good one, and the one catch-up has just queued for pull
  // request 1.
  ASSERT_EQ(maintenance["jobs"].size(), 3u);
  // The worker is still told of the row, but with set values: the stored text says queued and
  // updatedAt 1, the answer says paused and 0.
  EXPECT_EQ(maintenance["jobs"][0], Json::parse(R"({"id":"bad","state":"paused","updatedAt":0,"session":null})"));
  EXPECT_EQ(maintenance["jobs"][1]["id"], good);
  const Json leased = work("next", {{"defaults", {{"concurrency", 1}}}, {"active", Json::array()}})["job"];
  ASSERT_EQ(leased["id"], good);
  // Adds the id and the lease from the "next" answer, which tie each call to this leased job. The
  // body is a copy, so the caller's object stays as it was.
  auto on_job = [&](const std::string& action, Json body) {
    body["id"] = leased["id"];
    body["lease"] = leased["lease"];
    return work(action, body);
  };
  const Json comparison = {{"head", test::kHead1}, {"target", "main"}, {"base", test::kBase},
                           {"targetSha", test::kTargetSha}};
  EXPECT_EQ(on_job("comparison", {{"comparison", comparison}, {"guidanceFingerprint", "fp"}}), Json({{"ok", true}}));
  EXPECT_EQ(on_job("report", {{"report", {{"summary", "Fine"}, {"findings", Json::array()}}}, {"patch", ""}}),
            Json({{"ok", true}}));
  // The accepted report doesn't mean the job is finished yet, so the store is polled for up to ten
  // seconds.
  ASSERT_TRUE(test::eventually(
      [&] { return with_store([&](Connection& c) { return select_record(c, kJobsKind, good); })->at("state") ==
                   "completed"; },
      std::chrono::seconds(10)))
      << run_->err();

  const std::string notice =
      "Unreadable jobs record passed over, kept in the store for the operator: bad (key acme/widget#1)\n";
  // Copied once, so that all the searches below look at the same text while the service may still
  // be writing.
  const std::string err = run_->err();
  const auto first = err.find(notice);
  EXPECT_NE(first, std::string::npos) << err;
  // Searching from one past the first match finds a second notice. Had the first search found
  // nothing, npos + 1 wraps to 0 and this simply searches the whole text again.
  EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("Invalid JSON"), std::string::npos) << err;
  stop();
  EXPECT_EQ(with_store([](Connection& connection) {
              auto stmt = connection.prepare("SELECT value FROM records WHERE kind='jobs' AND id='bad'");
              return stmt.step() ? stmt.column_text(0) : std::string();
            }),
            unreadable);
}

// Rows that lack what their readers rely on, or whose value is over the bound
// (a paused job with a 16 MiB member), stored before the readable ones: every
// command and worker call goes on past them, through a backup, a restore and
// the next start too; one notice names each row per process, and every row
// stays as it was.
TEST_F(OperatorCommandsTest, RecordsThatFailTheirReaderArePassedOverAndKeptThroughARestore) {
  github_.add_repo("acme/widget", 7);
  for (int number : {1, 2}) github_.add_pull("acme/widget", FakeGitHub::make_pull(number, test::kHead1));
  const Json repo = {{"name", "acme/widget"}, {"installation", 7},         {"worker", "w1"},
                     {"policy", "everyone"},  {"authors", Json::array()}, {"enrolledAt", 1}};
  // A queued job of w1 for pull request 1, first in the queue, with the
  // members laid over it ("-name" removes one).
  auto bad_job = [](const std::string& row, Json over) {
    Json job = {{"id", row},         {"key", "acme/widget#1"}, {"repo", "acme/widget"}, {"number", 1},
                {"head", test::kHead1}, {"target", "main"},      {"worker", "w1"},      {"state", "queued"},
                {"priority", 2},     {"nextAt", 0},             {"updatedAt", 1}};
    // For example {"-repo", true} removes repo, its value being ignored, while {"repo", 5}
    // overwrites it. Keys must not be empty, as front() reads the first character.
    for (auto it = over.begin(); it != over.end(); ++it) {
      if (it.key().front() == '-') {
        job.erase(it.key().substr(1));
      } else {
        job[it.key()] = it.value();
      }
    }
    return job.dump();
  };
  // id is the row's own column and may disagree with the "id" inside value; several of the rows
  // below are bad for just that reason.
  struct Row {
    const char* kind;
    std::string id;
    std::string value;
  };
  // Each row breaks in its own way: a wrong type, a missing or null member, an id or key that
  // contradicts the row, an id shaped like a path, or text that isn't JSON. The pad of "large"
  // alone has the maximum length, so the members around it push the value over the bound.
  const std::vector<Row> rows = {
      {"jobs", "numeric-id", bad_job("numeric-id", {{"id", 5}})},
      {"jobs", "reviewing-numeric-id", bad_job("reviewing-numeric-id", {{"id", 6}, {"state", "reviewing"}})},
      {"jobs", "other-id", bad_job("other-id", {{"id", "elsewhere"}})},
      {"jobs", "null-state", bad_job("null-state", {{"state", nullptr}})},
      {"jobs", "no-repo", bad_job("no-repo", {{"-repo", true}})},
      {"jobs", "numeric-repo", bad_job("numeric-repo", {{"repo", 5}})},
      {"jobs", "other-key", bad_job("other-key", {{"key", "acme/widget#2"}})},
      {"jobs", "../../esc", bad_job("../../esc", {})},
      {"jobs", "large",
       bad_job("large", {{"state", "paused"}, {"autoRecover", true}, {"session", "s"},
                         {"pad", std::string(kRecordValueMaxBytes, 'x')}})},
      {"workers", "w0", "{x"},
      {"workers", "w2", R"({"id":"w9","tokenDigest":"00"})"},
      {"workers", "w3", R"({"id":"w3","tokenDigest":5})"},
      {"repos", "acme/broken", "{x"},
      {"repos", "acme/surrogate", R"({"name":"acme/\ud800","installation":7,"worker":"w1"})"},
      {"repos", "acme/five", R"({"name":5,"installation":7,"worker":"w1"})"},
      {"repos", "acme/text", R"({"name":"acme/text","installation":"7","worker":"w1"})"},
  };
  const std::string good = with_store([&](Connection& connection) {
    for (const Row& row : rows) connection.execute("INSERT INTO records VALUES(?,?,?)", row.kind, row.id, row.value);
    put_repo_record(connection, repo);
    put_record(connection, kWorkersKind, "w1",
               Json{{"id", "w1"}, {kWorkerTokenDigestMember, worker_token_digest(test::kWorkerToken)}});
    return upsert_pr_job(connection, repo, FakeGitHub::make_pull(2, test::kHead1), Json::object())["id"]
        .get<std::string>();
  });
  auto expect_kept = [&] {
    for (const Row& row : rows) {
      // Compares inside EXPECT_TRUE so that a mismatch prints the kind and id below, and not a
      // value of many megabytes.
      EXPECT_TRUE(with_store([&](Connection& connection) {
                    auto stmt = connection.prepare("SELECT value FROM records WHERE kind=? AND id=?");
                    stmt.bind_all(row.kind, row.id);
                    return stmt.step() ? stmt.column_text(0) : std::string();
                  }) == row.value)
          << row.kind << " " << row.id;
    }
  };
  // Every row is met by some command of the first run; the second run meets
  // only those its paths read.
  auto expect_notices = [&](const std::string& err, bool every_row) {
    for (const Row& row : rows) {
      // The size of the value decides the wording, as in the service. The text for unreadable rows
      // stops at the id, so whatever detail follows it is left open.
      const std::string notice =
          row.value.size() > kRecordValueMaxBytes
              ? fmt::format("Oversized {} record passed over, kept in the store for the operator: {} (over {} bytes)\n",
                            row.kind, row.id, kRecordValueMaxBytes)
              : fmt::format("Unreadable {} record passed over, kept in the store for the operator: {}", row.kind,
                            row.id);
      const auto first = err.find(notice);
      if (every_row) {
        EXPECT_NE(first, std::string::npos) << notice << "\n" << err;
      }
      // A row the run never met has no notice, which is fine when every_row is false; one that was
      // met must still be named just once.
      if (first != std::string::npos) {
        EXPECT_EQ(err.find(notice, first + 1), std::string::npos) << notice << "\n" << err;
      }
    }
  };
  auto work = [&](const std::string& action, const Json& body) {
    const auto response =
        request("POST", "/worker/" + action, {{"Authorization", "Bearer " + test::kWorkerToken}}, body.dump());
    EXPECT_EQ(response.status, 200) << action << ": " << response.body;
    return response.status == 200 ? Json::parse(response.body) : Json();
  };
  const Json next_body = {{"defaults", {{"concurrency", 1}}}, {"active", Json::array()}};
  auto good_state = [&] {
    return with_store([&](Connection& c) { return select_record(c, kJobsKind, good); }).value_or(Json())["state"];
  };
  start();

  write_json_file(home_.path() / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}});
  const Json status = json({"status"});
  std::vector<std::string> listed;
  for (const Json& job : status["jobs"]) listed.push_back(job["id"]);
  // Of the stored rows only the readable ones are listed: one job, one repository out of five and
  // one worker out of four.
  EXPECT_EQ(listed, std::vector<std::string>{good});
  EXPECT_EQ(status["repos"].size(), 1u);
  EXPECT_EQ(status["workers"].size(), 1u);
  EXPECT_NE(text({"status"}).find("acme/widget #2"), std::string::npos);
  EXPECT_EQ(request("GET", "/health").status, 200);
  // Doctor's look at the service is the status document's.
  auto env = std::map<std::string, std::string>{{"TARV_HOME", home_.path().string()},
                                                {"HOME", home_.path().string()},
                                                {"PATH", tools_.path_value()},
                                                {"TARV_GITHUB_API_URL", github_.url()}};
  // The exit status isn't checked, because this test cares about one of doctor's checks and not
  // about the rest.
  const auto doctor = test::run_tarv({"--format", "json", "doctor"}, env);
  // Without this flag the test would pass if the check were absent from the output or the output
  // were empty.
  bool service_checked = false;
  for (const Json& check : Json::parse(doctor.out.empty() ? "{}" : doctor.out).value("checks", Json::array())) {
    if (check["name"] != "local connection service") continue;
    service_checked = true;
    EXPECT_EQ(check["ok"], true) << check.dump();
  }
  EXPECT_TRUE(service_checked) << doctor.out << doctor.err;
  EXPECT_EQ(json({"release"}), Json({{"released", 0}}));
  // Pull request 1 has no job that can be read: catch-up queues one.
  EXPECT_EQ(json({"catch-up"}), Json::parse(R"({"acme/widget":{"queued":1,"held":0}})"));
  const Json maintenance = work("maintenance", Json::object());
  bool named = false;
  for (const Json& job : maintenance["jobs"]) named = named || job["id"] == good;
  EXPECT_TRUE(named);

  test::TempDir backups;
  const auto passphrase = backups.path() / "passphrase";
  test::write_file(passphrase, "correct horse battery\n");
  const auto backup_file = backups.path() / "tarv.backup";
  // Taken while the service runs and before the good job is leased, so the backup holds that job
  // as queued.
  const auto backup = tarv({"--format", "json", "backup", backup_file.native(), "--passphrase-file",
                            passphrase.native()});
  EXPECT_EQ(backup.status, 0) << backup.err;

  const Json next = work("next", next_body);
  const Json leased = json_member(next, "job");
  ASSERT_EQ(json_member(leased, "id"), good) << next;
  EXPECT_EQ(work("heartbeat", {{"id", leased["id"]}, {"lease", leased["lease"]}}), Json({{"cancel", false}}));
  // Read before stop() and the second start: notices are counted per process, and the next run has
  // its own output.
  expect_notices(run_->err(), true);
  stop();
  expect_kept();

  // Runs with the service stopped; the start that follows is the one that has to cope with the
  // restored bad rows.
  const auto restored =
      tarv({"--format", "json", "restore", backup_file.native(), "--passphrase-file", passphrase.native()});
  ASSERT_EQ(restored.status, 0) << restored.err;
  start();
  EXPECT_EQ(request("GET", "/health").status, 200);
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "restore-pending.json"));
  // A restore holds back every queued job until the operator resumes it.
  EXPECT_EQ(good_state(), "paused");
  // Only pull request 2 is resumed, so the good job is the one the worker can be given next; the
  // job catch-up queued for pull request 1 stays held back.
  json({"resume", "acme/widget", "2"});
  const Json next_after = work("next", next_body);
  EXPECT_EQ(json_member(json_member(next_after, "job"), "id"), good) << next_after;
  EXPECT_EQ(good_state(), "reviewing");
  expect_notices(run_->err(), false);
  stop();
  // The second check covers the whole round trip: the bad rows went through backup, restore and
  // another run, and must still be the same byte for byte.
  expect_kept();
}

}  // namespace
}  // namespace tarv
