// The administrative and pull-request commands: the request each sends and
// what it prints, against the fake service.
#include "operator_host.hpp"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;

// Serves as the answer to both enroll and config-repo. The two excluded numbers give the count of
// 2 in the enroll text, and the empty requesters list prints as None.
const Json kRepoRecord = Json::parse(
    R"({"name":"owner/repo","policy":"selected","authors":["octo"],"requesters":[],"worker":"w1","settings":{},"excluded":[4,5]})");

class AdminCommands : public OperatorHost {
 protected:
  // The token rule matches by prefix because the command adds --hostname github.com after "auth
  // token". The output ends in a newline, as a real command's would, and the enroll test expects
  // it trimmed.
  void signed_in_gh() {
    tools.add_rule("gh", Json{{"args", {"api", "user"}}, {"stdout", R"({"login":"octo","id":1})"}});
    tools.add_rule("gh", Json{{"prefix", {"auth", "token"}}, {"stdout", "gho_secret\n"}});
  }
};

TEST_F(AdminCommands, SendTheirBodies) {
  configure("service");
  struct Case {
    Args args;
    std::string action;
    std::string body;
  };
  // Bodies are compared as text, so key order matters as well as values. "Dev-One, maint2,dev-one"
  // is trimmed, lower-cased and stripped of repeats, giving dev-one and maint2. Naming authors
  // implies the selected policy, while requesters alone leave the policy out. A timeout of 90
  // seconds is sent as 90000 milliseconds, and --reset sends empty settings. 9007199254740991 is
  // 2^53 - 1, the largest integer that JSON readers using doubles can hold without ambiguity, and
  // must arrive digit for digit.
  const Case cases[] = {
      {{"policy", "Owner/Repo", "--authors", "Dev-One, maint2,dev-one"},
       "config-repo",
       R"({"repo":"owner/repo","policy":"selected","authors":["dev-one","maint2"]})"},
      {{"policy", "owner/repo", "--everyone", "--requesters", "maint2"},
       "config-repo",
       R"({"repo":"owner/repo","policy":"everyone","requesters":["maint2"]})"},
      {{"policy", "owner/repo", "--requesters", "maint2"}, "config-repo",
       R"({"repo":"owner/repo","requesters":["maint2"]})"},
      {{"repo-config", "owner/repo", "--reset"}, "config-repo", R"({"repo":"owner/repo","settings":{}})"},
      {{"repo-config", "owner/repo", "--timeout-seconds", "90"}, "config-repo",
       R"({"repo":"owner/repo","settings":{"timeoutMs":90000}})"},
      {{"repo-config", "owner/repo", "--model", "m1", "--effort", "high"}, "config-repo",
       R"({"repo":"owner/repo","settings":{"model":"m1","effort":"high"}})"},
      {{"catch-up", "--include-backlog"}, "catch-up", R"({"includeBacklog":true})"},
      {{"catch-up", "Owner/Repo"}, "catch-up", R"({"includeBacklog":false,"repo":"owner/repo"})"},
      {{"release"}, "release", "{}"},
      {{"release", "Owner/Repo"}, "release", R"({"repo":"owner/repo"})"},
      {{"drain"}, "drain", "{}"},
      {{"undrain"}, "undrain", "{}"},
      {{"cleanup"}, "cleanup", "{}"},
      {{"review", "Owner/Repo", "42"}, "review", R"({"repo":"owner/repo","number":42})"},
      {{"pause", "owner/repo", "9007199254740991"}, "pause", R"({"repo":"owner/repo","number":9007199254740991})"},
      {{"restart", "owner/repo", "7"}, "restart", R"({"repo":"owner/repo","number":7})"},
      {{"resume", "owner/repo", "7", "--effort", "high"}, "resume",
       R"({"repo":"owner/repo","number":7,"effort":"high"})"},
      {{"resume", "owner/repo", "7", "--model", "m 2", "--effort", "low"}, "resume",
       R"({"repo":"owner/repo","number":7,"model":"m 2","effort":"low"})"},
  };
  for (const auto& c : cases) {
    service.answer("POST", c.action, Json::object());
    const TarvRun run = tarv(c.args);
    EXPECT_EQ(run.status, 0) << c.args[0] << ": " << run.err;
    const auto requests = service.requests();
    ASSERT_FALSE(requests.empty());
    // Requests pile up over the loop, so the newest one belongs to this case.
    const auto& request = requests.back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/admin/" + c.action);
    EXPECT_EQ(request.header("authorization"), "Bearer " + kAdminToken);
    EXPECT_EQ(request.body, c.body) << c.args[0];
  }
  // The total shows that no command sent a second request, which looking at the last one alone
  // would miss.
  EXPECT_EQ(service.requests().size(), std::size(cases));
}

TEST_F(AdminCommands, PrintTheServiceAnswer) {
  configure("both");
  struct Case {
    Args args;
    std::string action;
    std::string answer;
    std::string text;
  };
  // Repository names in the text are the lower-cased argument, while counts and people come from
  // the answer. The policy case shows this: the command asks for everyone, yet the text prints
  // octo from the returned record. A skip reason ending in three dots is printed with one.
  const Case cases[] = {
      {{"drain"}, "drain", "{}",
       "New reviews are on hold. Active reviews will finish.\nRun tarv undrain to accept new reviews again.\n"},
      {{"undrain"}, "undrain", "{}", "Tarv is accepting new reviews again.\n"},
      {{"release"}, "release", R"({"released":3})", "Released 3 reviews into the review queue.\n"},
      {{"catch-up"}, "catch-up", "{}",
       "Catch-up scan complete.\n\nNo repositories enrolled. Run tarv enroll OWNER/REPO first.\n"},
      {{"pause", "Owner/Repo", "42"}, "pause", R"({"paused":2})",
       "Pause requested for owner/repo #42.\nUse tarv resume OWNER/REPO NUMBER to continue saved work.\n"},
      {{"review", "owner/repo", "42"}, "review", R"({"skipped":"Already reviewed..."})",
       "Review not queued: Already reviewed.\n"},
      {{"policy", "owner/repo", "--everyone"}, "config-repo", kRepoRecord.dump(),
       "Updated owner/repo.\n  Reviews for         octo\n  Can request reviews None\n  Worker              w1\n"},
  };
  for (const auto& c : cases) {
    service.answer("POST", c.action, Json::parse(c.answer));
    const TarvRun run = tarv(c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.text) << c.args[0];
    // JSON output is the answer exactly as received.
    Args json_args = {"--format", "json"};
    // The format option goes before the command. This runs each command a second time against the
    // same registered answer.
    json_args.insert(json_args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Json::parse(tarv(json_args).out), Json::parse(c.answer)) << c.args[0];
  }
}

TEST_F(AdminCommands, RefuseLocallyBeforeAnyRequest) {
  configure("service");
  struct Case {
    Args args;
    std::string err;
  };
  // Each of these fails on the arguments or the local configuration alone. The enroll case needs
  // --worker because a service host has no worker of its own to fall back on.
  const Case cases[] = {
      {{"enroll", "owner/repo"}, "Error: Choose a paired worker with --worker ID. Run tarv pair first.\n"},
      {{"review", "owner", "1"}, "Error: Expected owner/repository\n"},
      {{"policy", "owner/repo", "--authors", "a,,b"},
       "Error: Expected comma-separated GitHub logins without empty entries\n"},
      {{"repo-config", "owner/repo", "--json", "[1]"}, "Error: Invalid repository review settings\n"},
      {{"repo-config", "owner/repo", "--json", "{\"bogus\":1}"}, "Error: Unknown repository review setting\n"},
  };
  for (const auto& c : cases) {
    const TarvRun run = tarv(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    EXPECT_EQ(run.err, c.err) << c.args[0];
    EXPECT_EQ(run.out, "");
  }
  const TarvRun brace = tarv({"repo-config", "owner/repo", "--json", "{"});
  // rfind with position 0 matches only at the start, which makes it a prefix test. The text after
  // "Cause: " is the JSON parser's own wording and is left open.
  EXPECT_EQ(brace.err.rfind("Error: Expected a JSON object for --json. See tarv repo-config --help\n  Cause: ", 0), 0u)
      << brace.err;
  EXPECT_TRUE(service.requests().empty());
  // The enroll refusal comes before gh is started, so a missing worker is reported even where
  // nobody is signed in.
  EXPECT_TRUE(tools.calls("gh").empty());
}

TEST_F(AdminCommands, WorkerOnlyHostSendsNothing) {
  configure("worker");
  // The commands differ in their arguments and in the work they do before sending, yet the role
  // check stops all four with the same message.
  for (const Args& args : {Args{"review", "owner/repo", "1"}, Args{"drain"}, Args{"pair"}, Args{"catch-up"}}) {
    const TarvRun run = tarv(args);
    EXPECT_EQ(run.status, 1) << args[0];
    EXPECT_EQ(run.err, "Error: Run this command on the connection-service host.\n") << args[0];
  }
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AdminCommands, EnrollSendsTheOperatorsIdentity) {
  // The operator set here is where the authors list in the request comes from.
  configure("both", Json{{"operator", "octo"}});
  signed_in_gh();
  service.answer("POST", "enroll", kRepoRecord);
  const TarvRun run = tarv({"enroll", "Owner/Repo", "--include-backlog"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json body = only_request_body("/admin/enroll");
  // Compared through dump(), so the order of the members is checked too. The worker was not named
  // on the command line: on a "both" host it is the id from the host's own configuration.
  const Json expected{{"repo", "owner/repo"},        {"githubToken", "gho_secret"},
                      {"worker", config_file()["worker"]["id"]}, {"policy", "selected"},
                      {"authors", Json::array({"octo"})},       {"includeBacklog", true},
                      {"reenroll", false}};
  EXPECT_EQ(body.dump(), expected.dump());
  // With the backlog included the text lists no excluded pull requests.
  EXPECT_EQ(run.out.find("excluded"), std::string::npos) << run.out;
  // The GitHub token goes to the service but must not show up in what the operator sees.
  EXPECT_EQ(run.out.find("gho_secret"), std::string::npos);
  // The order is part of the check: gh has to be present and signed in before the login and the
  // token are asked for.
  EXPECT_EQ(tools.call_args("gh"), (std::vector<Args>{{"--version"},
                                                      {"auth", "status", "--hostname", "github.com"},
                                                      {"api", "user"},
                                                      {"auth", "token", "--hostname", "github.com"}}));

  // With --reenroll the exclusions are listed even though the backlog is included. The 2 is the
  // length of the record's excluded list, [4,5].
  const TarvRun reenroll = tarv({"enroll", "owner/repo", "--include-backlog", "--reenroll"});
  EXPECT_NE(reenroll.out.find("2 already-open pull requests are excluded."), std::string::npos) << reenroll.out;
  const TarvRun json = tarv({"--format", "json", "enroll", "owner/repo", "--include-backlog"});
  EXPECT_EQ(Json::parse(json.out), kRepoRecord);
}

TEST_F(AdminCommands, EnrollOnAServiceHostNamesTheWorker) {
  configure("service");
  signed_in_gh();
  service.answer("POST", "enroll", kRepoRecord);
  // The repository is lower-cased before sending, while the worker id goes out as typed.
  const TarvRun run = tarv({"enroll", "owner/Repo", "--worker", "w1"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json body = only_request_body("/admin/enroll");
  EXPECT_EQ(body["repo"], "owner/repo");
  EXPECT_EQ(body["worker"], "w1");
  // gh reports octo here as well, but no operator was configured, so the login does not find its
  // way into the authors.
  EXPECT_EQ(body["authors"], Json::array({nullptr}));
}

TEST_F(AdminCommands, EnrollNeedsASignedInGitHubCli) {
  configure("both");
  // This fails the sign-in check itself. The version check before it still passes, which is why
  // the message is about signing in and not about installing.
  tools.add_rule("gh", Json{{"prefix", {"auth", "status"}}, {"exit", 1}, {"stderr", "not logged in\n"}});
  TarvRun run = tarv({"enroll", "owner/repo"});
  EXPECT_EQ(run.err, "Error: Run gh auth login --hostname github.com --web first.\n");
  // Never a browser sign-in from enroll.
  EXPECT_EQ(tools.calls("gh").size(), 2u);

  // With the fake gh gone the program cannot be started at all, which gives the install message
  // and a cause from the failed start.
  std::filesystem::remove(tools.bin() / "gh");
  run = tarv({"enroll", "owner/repo"});
  EXPECT_EQ(run.err.rfind("Error: Install GitHub CLI from https://cli.github.com/, then rerun tarv setup.\n  Cause: ", 0),
            0u)
      << run.err;
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(AdminCommands, PairShowsTheNewWorkerCredentials) {
  configure("service");
  service.answer("POST", "pair", Json{{"paired", true}});
  const TarvRun run = tarv({"--format", "json", "pair"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The service's answer holds nothing but "paired", so the id and token shown must have been made
  // on this host. They have to equal the ones sent, or the new worker would be given credentials
  // the service does not know.
  const Json shown = Json::parse(run.out);
  const Json sent = only_request_body("/admin/pair");
  // Without a publicUrl the member stays, with a null value, so readers of the JSON find the same
  // three keys either way.
  EXPECT_EQ(shown["serviceUrl"], nullptr);
  EXPECT_EQ(shown["id"], sent["id"]);
  EXPECT_EQ(shown["token"], sent["token"]);
  // The id is 32 hexadecimal digits, or 16 bytes, and the token is 64 digits, or 32 bytes.
  EXPECT_THAT(shown["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(shown["token"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  // Reads the first three keys by position, since looking them up by name would not show a change
  // of order.
  EXPECT_EQ(std::vector<std::string>({"serviceUrl", "id", "token"}),
            (std::vector<std::string>{shown.begin().key(), std::next(shown.begin()).key(),
                                      std::next(shown.begin(), 2).key()}));

  // Writes the configuration again, now with an address to show; the answer registered for pair
  // still serves the second run.
  configure("service", Json{{"publicUrl", "https://tarv.example"}});
  const TarvRun text = tarv({"pair"});
  EXPECT_NE(text.out.find("  Service URL         https://tarv.example\n"), std::string::npos) << text.out;
}

TEST_F(AdminCommands, ReviewTextNamesThePullRequest) {
  configure("service");
  // The answer names another repository on purpose. The text must use the one from the command
  // line, lower-cased, while JSON output passes the answer through untouched.
  service.answer("POST", "review", Json{{"state", "queued"}, {"repo", "Other/Name"}});
  TarvRun run = tarv({"review", "Owner/Repo", "42"});
  EXPECT_NE(run.out.find("owner/repo #42"), std::string::npos) << run.out;
  run = tarv({"--format", "json", "review", "Owner/Repo", "42"});
  EXPECT_EQ(Json::parse(run.out), (Json{{"state", "queued"}, {"repo", "Other/Name"}}));
}

TEST_F(AdminCommands, CleanupOnAServiceHostAsksTheServiceOnly) {
  configure("service");
  service.answer("POST", "cleanup", Json{{"cleaned", true}});
  const TarvRun run = tarv({"--format", "json", "cleanup"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The exact text fixes the two-space indent and shows that a service host prints no "worker"
  // member, not even an empty one.
  EXPECT_EQ(run.out, "{\n  \"service\": {\n    \"cleaned\": true\n  }\n}\n");
}

// The worker half: the service's maintenance answer names the jobs and the
// period; only the expired job's files go, and the service goes first.
TEST_F(AdminCommands, CleanupOnWorkerHostsPrunesLocalFiles) {
  // Both jobs carry the same very old update time, so age alone cannot tell them apart. Only the
  // state does: completed may expire, reviewing may not.
  const Json maintenance{{"jobs",
                          {{{"id", "old"}, {"state", "completed"}, {"updatedAt", 1000}, {"session", nullptr}},
                           {{"id", "live"}, {"state", "reviewing"}, {"updatedAt", 1000}, {"session", nullptr}}}},
                         {"retentionDays", 7}};
  service.answer("POST", "cleanup", Json{{"cleaned", true}});
  for (const std::string role : {"worker", "both"}) {
    configure(role);
    // Read after configure(), because the answer is registered under the worker token in the
    // configuration now in force.
    service.answer_worker(config_file()["worker"]["token"], "maintenance", maintenance);
    // Written anew for each role, since the pass before has already removed the files of the old
    // job.
    for (const char* id : {"old", "live"}) write_file(home / "logs" / (std::string(id) + ".log"), "log");
    write_file(home / "reports" / "old.json", "{}");
    // Drops the requests of the earlier pass, so the path list below holds this run alone.
    service.clear_requests();

    const TarvRun run = tarv({"--format", "json", "cleanup"});
    ASSERT_EQ(run.status, 0) << role << ": " << run.err;
    Json expected = Json::object();
    // A host with just the worker role has no service half, and the member is left out instead of
    // being null.
    if (role == "both") expected["service"] = Json{{"cleaned", true}};
    expected["worker"] = Json{{"removed", {"old"}}, {"warnings", Json::array()}};
    EXPECT_EQ(Json::parse(run.out), expected) << role;
    EXPECT_FALSE(std::filesystem::exists(home / "logs" / "old.log"));
    EXPECT_FALSE(std::filesystem::exists(home / "reports" / "old.json"));
    EXPECT_TRUE(std::filesystem::exists(home / "logs" / "live.log"));

    std::vector<std::string> paths;
    for (const auto& request : service.requests()) paths.push_back(request.path);
    const std::vector<std::string> both{"/admin/cleanup", "/worker/maintenance"};
    const std::vector<std::string> worker_only{"/worker/maintenance"};
    // Comparing whole lists checks the order as well: on a "both" host the service's cleanup
    // precedes the request for maintenance data.
    EXPECT_EQ(paths, role == "both" ? both : worker_only);
    EXPECT_EQ(service.requests().back().body, "{}");
  }
  // The expired job stays listed: its files are gone, which is what counts.
  EXPECT_EQ(tarv({"cleanup"}).out, "Service history cleanup complete.\nRemoved expired files for 1 review.\n");
}

// Files of a job the answer does not name go by their age, unless the
// service says its answer was cut short: then it may have left out a job
// finished within the period, and they stay. An answer without the word (an
// older service's) was not cut short.
TEST_F(AdminCommands, CleanupKeepsUnlistedFilesWhenTheAnswerWasCutShort) {
  configure("worker");
  const Json old_job{{"id", "old"}, {"state", "completed"}, {"updatedAt", 1000}, {"session", nullptr}};
  struct Case {
    Json cut_short;  // null: no such member
    Json removed;
  };
  // The answer names old but never stale. A missing member and false both let stale go by its age;
  // true keeps it, while old goes in all three cases because the answer itself shows it expired.
  const Case cases[] = {
      {nullptr, {"old", "stale"}},
      {false, {"old", "stale"}},
      {true, {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cut_short.dump());
    Json maintenance{{"jobs", {old_job}}, {"retentionDays", 7}};
    if (!c.cut_short.is_null()) maintenance["cutShort"] = c.cut_short;
    service.answer_worker(config_file()["worker"]["token"], "maintenance", maintenance);
    for (const char* id : {"old", "stale"}) {
      const std::filesystem::path log = home / "logs" / (std::string(id) + ".log");
      write_file(log, "log");
      // Sets the log's time back 30 days, well past the 7 days of retention. A freshly written
      // file would be kept for its age, and the cases could not be told apart.
      std::filesystem::last_write_time(log, std::filesystem::file_time_type::clock::now() - std::chrono::hours(30 * 24));
    }
    const TarvRun run = tarv({"--format", "json", "cleanup"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Json::parse(run.out), (Json{{"worker", {{"removed", c.removed}, {"warnings", Json::array()}}}}));
    // One removed entry means that just old went, so stale.log must still be there; two mean that
    // both are gone.
    EXPECT_EQ(std::filesystem::exists(home / "logs" / "stale.log"), c.removed.size() == 1);
  }
}

TEST_F(AdminCommands, CleanupTouchesNothingLocalWhenAStepFails) {
  // Written once for all the cases: no pass may delete it, so it has to be there after the last
  // one too.
  write_file(home / "logs" / "old.log", "log");
  const Json old_job{{"id", "old"}, {"state", "completed"}, {"updatedAt", 1000}, {"session", nullptr}};
  struct Case {
    std::string role;
    Json maintenance;
    std::string error;
  };
  // No answer is registered for the service's cleanup, so the "both" host fails there although its
  // maintenance data is valid. The worker cases get past the request and fail on its content: a
  // retention period given as a string, then a missing jobs list. Without either value it cannot
  // be known which files have expired.
  const Case cases[] = {
      // The service half fails first on a "both" host.
      {"both", Json{{"jobs", {old_job}}, {"retentionDays", 7}}, "Unknown administration action"},
      {"worker", Json{{"jobs", {old_job}}, {"retentionDays", "7"}}, "Tarv service returned an invalid worker response"},
      {"worker", Json{{"retentionDays", 7}}, "Tarv service returned an invalid worker response"},
  };
  for (const auto& c : cases) {
    configure(c.role);
    service.answer_worker(config_file()["worker"]["token"], "maintenance", c.maintenance);
    const TarvRun run = tarv({"cleanup"});
    EXPECT_NE(run.status, 0) << c.error;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // Nothing is printed for a half that had finished, so a failed run cannot be mistaken for a
    // partial success.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::filesystem::exists(home / "logs" / "old.log"));
  }
}

}  // namespace
}  // namespace tarv::test
