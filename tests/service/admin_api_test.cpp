// The administrative actions of a service started by `tarv run`, over
// loopback, against the fake GitHub: refusals, pairing, enrollment,
// repository settings, queue control and catch-up.
#include <gtest/gtest.h>

#include <future>

#include "sample_values.hpp"
#include "service/admin_api.hpp"
#include "service_fixture.hpp"
#include "store/sqlite.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using test::error_body;
using test::eventually;
using test::expect_answer;
using test::FakeGitHub;
using test::kHead1;
using test::kHead2;
using test::kTargetSha;
using test::member_names;

// The operator's user token at the fake GitHub. Enrollment requests send it as githubToken to
// prove who is asking.
const std::string kLeadToken = "gho_lead";

// A bare stored job: its key reads like "acme/widget#5", and it has no author, session, settings
// or comparison, so tests add what their case depends on. The commit is fixed to kHead1; a test
// that wants an outdated job gives the pull request another head instead.
Json job_of(const std::string& id, const std::string& repo, std::int64_t number, const std::string& state) {
  return Json{{"id", id},         {"key", repo + "#" + std::to_string(number)},
              {"repo", repo},     {"number", number},
              {"head", kHead1},   {"target", "main"},
              {"worker", "w1"},   {"state", state}};
}

// Configuration and seed records go in before start(), actions are then posted over HTTP, and the
// outcome is read straight from the store. Seeding past the service lets a test set up states that
// would take a real worker to reach.
class AdminApiTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    // Written in another case than the login "Lead" below, so each enrollment that succeeds also
    // shows that the comparison ignores case.
    config_["operator"] = "lead";
    github_.add_repo("acme/widget", 7);
    github_.add_user_token(kLeadToken, "Lead", 11);
    // Makes w1 count as paired, so that repositories may name it. The digest is a plain word,
    // which is enough because no test calls the service as w1.
    with_store([](Connection& connection) { put_record(connection, kWorkersKind, "w1", {{"id", "w1"}, {kWorkerTokenDigestMember, "digest"}}); });
  }

  // Puts acme/widget in place without going through the enroll action, under the installation that
  // SetUp gave it. The authors list matters only under the policy "selected"; `excluded` holds the
  // numbers of pull requests that a catch-up leaves out unless the backlog is asked for.
  void enroll_widget(const std::string& policy = "everyone", Json excluded = Json::array()) {
    enroll({{"name", "acme/widget"},
            {"installation", 7},
            {"worker", "w1"},
            {"policy", policy},
            {"authors", {"octocat"}},
            {"requesters", {"lead"}},
            {"settings", Json::object()},
            {"enrolledAt", 1},
            {"excluded", std::move(excluded)}});
  }

  // Started, once the Retention pass at start has asked GitHub for failed
  // deliveries, with GitHub's request log cleared.
  void start_quiet() {
    start();
    // Without this wait the request made at start could arrive after the clearing and be counted
    // against the action under test.
    ASSERT_TRUE(eventually([&] { return !github_.requests("GET", "/app/hook/deliveries").empty(); }));
    github_.clear_requests();
  }

  // Hands back the raw answer, for refusals whose status and body are compared. Bodies that are
  // not objects go through admin() directly.
  test::RawResponse post(const std::string& action, const Json& body) { return admin("POST", action, body.dump()); }

  // The answer of an action that must succeed.
  Json ok(const std::string& action, const Json& body) {
    // A refusal is reported with its body and turned into null, so an error text is never taken
    // for a result. The test itself goes on, since EXPECT does not leave it.
    auto response = post(action, body);
    EXPECT_EQ(response.status, 200) << action << " " << body.dump() << ": " << response.body;
    return response.status == 200 ? Json::parse(response.body) : Json();
  }

  // Stored under the id in the job itself, the same one that job() looks up.
  void put_job(const Json& job) {
    with_store([&](Connection& connection) { put_record(connection, kJobsKind, job["id"].get<std::string>(), job); });
  }

  std::vector<Json> jobs() {
    return with_store([](Connection& connection) { return select_records(connection, kJobsKind); });
  }

  // A missing job comes back as null, so a state compared afterwards fails the test and needs no
  // check of its own.
  Json job(const std::string& id) {
    return with_store([&](Connection& connection) { return select_record(connection, kJobsKind, id); })
        .value_or(Json());
  }

  // Stays optional, unlike job(), because a refused enrollment is checked by the absence of its
  // record.
  std::optional<Json> repo(const std::string& name) {
    return with_store([&](Connection& connection) { return select_record(connection, kReposKind, name); });
  }

  // Every record, in stored order.
  std::string records() {
    return with_store([](Connection& connection) {
      // SQL promises no order without ORDER BY, and two snapshots could then differ though nothing
      // was written. As one text they show an added, removed or changed row of whatever kind.
      auto statement = connection.prepare("SELECT kind, id, value FROM records ORDER BY rowid");
      std::string all;
      while (statement.step()) {
        all += statement.column_text(0) + " " + statement.column_text(1) + " " + statement.column_text(2) + "\n";
      }
      return all;
    });
  }
};

TEST(LoginLists, TheRule) {
  // 1 + 38 = 39 characters, the longest login accepted: one more letter is refused, while the
  // suffix "[bot]" is not counted, so 44 characters pass with it.
  const std::string l39 = "a" + std::string(38, 'b');
  struct Case { Json value; bool valid; };
  // Inner braces build a JSON array, so the last two values, a bare string and null, are refused
  // for not being lists. One bad element condemns the whole list, as in ["dev", 1], and the
  // "[bot]" suffix must be in lower case.
  const Case cases[] = {
      {Json::array(), true},
      {{"octocat", "Dev-1", "renovate[bot]", l39, l39 + "[bot]"}, true},
      {{l39 + "c"}, false},
      {{"-dev"}, false},
      {{"a_b"}, false},
      {{"dev "}, false},
      {{"dev[Bot]"}, false},
      {{""}, false},
      {{"dev", 1}, false},
      {"dev", false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_login_lists(c.value), c.valid) << c.value.dump();
}

TEST_F(AdminApiTest, RefusalsWriteNothingAndCallNoOne) {
  enroll_widget();
  // The jobs behind the four refusals of resume below: 5 is not paused, 6 was started but has a
  // null session, 7 has a paused job with a newer completed one after it, and 1 has no job at all.
  put_job(job_of("done5", "acme/widget", 5, "completed"));
  Json started = job_of("started6", "acme/widget", 6, "paused");
  started["startedAt"] = 100;
  started["session"] = nullptr;
  put_job(started);
  put_job(job_of("older7", "acme/widget", 7, "paused"));
  put_job(job_of("newer7", "acme/widget", 7, "completed"));
  // The status comments of these jobs would be written by the first
  // Publications pass, a second after start, while the refusals run.
  with_store([](Connection& connection) { connection.execute("DELETE FROM status_marks"); });
  start_quiet();
  // Taken after start, so that whatever the start itself stores is not held against the refusals.
  const std::string before = records();

  // 101 permitted characters, so the id is refused for its length alone.
  const std::string a101(101, 'a');
  // The body is kept as literal text so that number forms reach the service as written, among them
  // 1.5 and 9223372036854775808, which is one past the largest 64-bit signed integer.
  struct Case { std::string action; std::string body; std::string error; };
  // The rows also pin the order of the checks. An unknown action with the body null gets "Expected
  // an object", and with a wrong id it gets "Invalid id", so shape and member types come before
  // the action's name; only with {} is the name itself refused. Likewise a repository that is not
  // enrolled is reported before its pull request number 0.
  const Case cases[] = {
      {"pair", "[1]", "Expected an object"},
      {"bogus", "null", "Expected an object"},
      {"enroll", R"("acme/widget")", "Expected an object"},
      {"bogus", R"({"authors":"x","id":1})", "Invalid id"},
      {"pair", R"({"token":null})", "Invalid token"},
      {"enroll", R"({"repo":5})", "Invalid repo"},
      {"enroll", R"({})", "Invalid repository"},
      {"enroll", R"({"repo":"acme/widget","githubToken":1})", "Invalid githubToken"},
      {"config-repo", R"({"repo":"acme/widget","worker":null})", "Invalid worker"},
      {"resume", R"({"model":1})", "Invalid model"},
      {"resume", R"({"effort":[]})", "Invalid effort"},
      {"config-repo", R"({"repo":"acme/widget","policy":"Everyone"})", "Invalid author policy"},
      {"config-repo", R"({"repo":"acme/widget","policy":null})", "Invalid author policy"},
      {"config-repo", R"({"repo":"acme/widget","authors":["-dev"]})", "Invalid authors"},
      {"config-repo", R"({"repo":"acme/widget","requesters":"lead"})", "Invalid requesters"},
      {"catch-up", R"({"includeBacklog":"yes"})", "Invalid includeBacklog"},
      {"enroll", R"({"reenroll":1})", "Invalid reenroll"},
      {"config-repo", R"({"repo":"acme/widget","settings":{"bogus":1}})", "Unknown repository review setting"},
      {"bogus", "{}", "Unknown administrative action"},
      {"Pause", R"({"repo":"acme/widget","number":1})", "Unknown administrative action"},
      {"pair", R"({"id":")" + a101 + R"("})", "Invalid worker ID or pairing token"},
      {"pair", R"({"id":"a/b"})", "Invalid worker ID or pairing token"},
      {"pair", R"({"id":"w2","token":")" + std::string(31, 't') + R"("})", "Invalid worker ID or pairing token"},
      {"pair", R"({"id":"w1"})", "Worker ID is already paired"},
      {"pause", R"({"repo":"acme/widget"})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":0})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":-1})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":1.5})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":""})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":"+"})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":"-3"})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/widget","number":"+0"})", "Invalid pull request number"},
      {"review", R"({"repo":"acme/widget","number":"99999999999999999999"})", "Invalid pull request number"},
      {"review", R"({"repo":"acme/widget","number":9223372036854775808})", "Invalid pull request number"},
      {"restart", R"({"repo":"acme/widget","number":"4a"})", "Invalid pull request number"},
      {"pause", R"({"repo":"acme/gadget","number":0})", "Repository is not enrolled"},
      {"pause", R"({"repo":"acme","number":1})", "Expected owner/repository"},
      {"pause", R"({"number":1})", "Invalid repository"},
      {"release", R"({"repo":"acme"})", "Expected owner/repository"},
      {"catch-up", R"({"repo":"acme/gadget"})", "Repository is not enrolled"},
      {"config-repo", R"({"repo":"acme/widget","worker":"ghost"})", "Invalid repository policy or worker"},
      {"config-repo", R"({"repo":"acme/widget","settings":{"effort":" "}})",
       "Model and reasoning selections must be nonempty strings"},
      {"resume", R"({"repo":"acme/widget","number":1})", "No paused review with saved work to resume"},
      {"resume", R"({"repo":"acme/widget","number":5})", "No paused review with saved work to resume"},
      {"resume", R"({"repo":"acme/widget","number":6})", "No paused review with saved work to resume"},
      {"resume", R"({"repo":"acme/widget","number":7})", "No paused review with saved work to resume"},
      {"enroll", R"({"repo":"Acme/Widget","githubToken":"gho_lead"})",
       "Repository is already enrolled. Use tarv repo-config to change it, or --reenroll after changing the GitHub "
       "App installation."},
  };
  for (const auto& c : cases) {
    expect_answer(admin("POST", c.action, c.body), 400, error_body(c.error));
  }
  // One comparison serves the whole run, so a write by any of the cases shows here, though not
  // which case made it.
  EXPECT_EQ(records(), before);
  // Even the repeated enrollment with a valid operator token is refused before GitHub is asked.
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(AdminApiTest, PairingKeepsOnlyTheTokensDigest) {
  // In this role the service runs a worker of its own, whose record is seeded below with its token
  // in the clear.
  config_["role"] = "both";
  config_["worker"]["id"] = "local";
  with_store([](Connection& connection) {
    put_record(connection, kWorkersKind, "local", {{"id", "local"}, {"token", "plain"}, {"lastSeen", 5}});
  });
  start();
  auto local = with_store([](Connection& c) { return select_record(c, kWorkersKind, "local"); });
  // The start replaced the plain token by its digest in the same position and kept lastSeen; the
  // member order is part of the check.
  EXPECT_EQ(member_names(*local), (std::vector<std::string>{"id", "tokenDigest", "lastSeen"}));

  // With neither id nor token given, both are generated: 32 characters of lower-case hex for the
  // id and a token of 64 characters.
  const Json paired = ok("pair", Json::object());
  ASSERT_TRUE(paired.is_object());
  const std::string id = paired["id"], token = paired["token"];
  EXPECT_EQ(member_names(paired), (std::vector<std::string>{"id", "token"}));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto stored = with_store([&](Connection& c) { return select_record(c, kWorkersKind, id); });
  // Only the digest is stored, so this answer is where the operator gets the token. Comparing the
  // dumps also catches an extra member or another order.
  EXPECT_EQ(stored->dump(), Json({{"id", id}, {"tokenDigest", worker_token_digest(token)}}).dump());

  // The same id again is refused and the first token stays in force.
  const std::string other(40, 'o');
  expect_answer(post("pair", {{"id", id}, {"token", other}}), 400, error_body("Worker ID is already paired"));
  auto worker_call = [&](const std::string& bearer) {
    return request("POST", "/worker/ping", {{"Authorization", "Bearer " + bearer}}, "{}").status;
  };
  // Any status but 401 means that the token was recognised; what the ping answers beyond that does
  // not matter here.
  EXPECT_NE(worker_call(token), 401);
  EXPECT_EQ(worker_call(other), 401);

  // 32 characters is the shortest token accepted, as 31 are refused in the table of refusals
  // above. A chosen id may mix upper and lower case, digits, underscore and hyphen.
  EXPECT_EQ(ok("pair", {{"id", "Bench_2-b"}, {"token", std::string(32, 'x')}})["id"], "Bench_2-b");
}

// A stored row its reader passes over is never written over: not by the
// start of a "both" machine, nor by a pairing or an enrollment of its id.
TEST_F(AdminApiTest, RowsThatCannotBeReadAreNotWrittenOver) {
  config_["role"] = "both";
  config_["worker"]["id"] = "local";
  // One row for each writer that could damage it: "local" for the start, w7 for the pairing and
  // acme/widget for the enrollment.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"workers", "local"}, {"workers", "w7"}, {"repos", "acme/widget"}};
  with_store([&](Connection& connection) {
    // Goes in as raw SQL because "{x" is not valid JSON and could not be passed as a Json value.
    for (const auto& [kind, id] : rows) connection.execute("INSERT INTO records VALUES(?,?,'{x')", kind, id);
  });
  start();
  // A worker whose record cannot be read still occupies its id.
  expect_answer(post("pair", {{"id", "w7"}, {"token", std::string(40, 't')}}), 400,
                error_body("Worker ID is already paired"));
  expect_answer(post("enroll", {{"repo", "acme/widget"}, {"githubToken", kLeadToken}, {"worker", "w1"}}), 400,
                error_body("The stored record of acme/widget cannot be read; it is kept in the store for the operator"));
  for (const auto& [kind, id] : rows) {
    // Read as raw text, since a reader that parses would pass over these rows. An absent row
    // yields an empty string and fails the comparison too.
    EXPECT_EQ(with_store([&](Connection& connection) {
                auto stmt = connection.prepare("SELECT value FROM records WHERE kind=? AND id=?");
                stmt.bind_all(kind, id);
                return stmt.step() ? stmt.column_text(0) : std::string();
              }),
              "{x")
        << kind << " " << id;
  }
}

TEST_F(AdminApiTest, EnrollmentProvesTheOperatorAndLeavesTheBacklogOut) {
  github_.add_repo("acme/gadget", 8);
  github_.add_repo("acme/bare", 0);  // the App is not installed there
  // Open before the enrollment, so these three numbers are the backlog expected in `excluded`
  // later.
  for (std::int64_t number : {3, 5, 8}) github_.add_pull("acme/gadget", FakeGitHub::make_pull(number));
  // A valid GitHub account that is not the operator's, which separates a wrong person from a
  // missing token.
  github_.add_user_token("gho_other", "someone", 12);
  start_quiet();

  // Each refusal stores nothing.
  struct Case { Json body; int status; std::string error; };
  // The service's own refusals carry 400, while a status from GitHub is passed on: 401 without a
  // user token, 404 for something it cannot find. An empty authors list is refused here, although
  // a later change of settings accepts one.
  const Case refusals[] = {
      {{{"repo", "acme/gadget"}, {"githubToken", "gho_other"}}, 400, "GitHub login does not match the Tarv operator"},
      {{{"repo", "acme/gadget"}}, 401, "GitHub GET /user returned 401"},
      {{{"repo", "acme/gadget"}, {"githubToken", kLeadToken}, {"worker", "ghost"}}, 400,
       "Pair the worker before enrolling repositories"},
      {{{"repo", "acme/gadget"}, {"githubToken", kLeadToken}, {"worker", "w1"}, {"authors", Json::array()}}, 400,
       "Invalid author policy"},
      // GitHub's 404 names what it was about: the repository, or the App's
      // installation with the step it asks of the operator.
      {{{"repo", "acme/nothing"}, {"githubToken", kLeadToken}, {"worker", "w1"}}, 404,
       "GitHub GET /repos/acme/nothing returned 404\nRepository acme/nothing does not exist or is not visible to "
       "your GitHub account."},
      {{{"repo", "Acme/Bare"}, {"githubToken", kLeadToken}, {"worker", "w1"}}, 404,
       "GitHub GET /repos/acme/bare/installation returned 404\nThe GitHub App is not installed on acme/bare. Install "
       "the App at https://github.com/apps/tarv-test/installations/new and run tarv enroll again."},
  };
  for (const auto& c : refusals) expect_answer(post("enroll", c.body), c.status, error_body(c.error));
  // The person is now proven and everything else is in order, but the right to push alone is not
  // enough to enroll.
  github_.with_state([](test::FakeGitHubState& s) {
    s.repos.at("acme/gadget").object["permissions"] = {{"admin", false}, {"maintain", false}, {"push", true}};
  });
  expect_answer(post("enroll", {{"repo", "acme/gadget"}, {"githubToken", kLeadToken}, {"worker", "w1"}}), 400,
                error_body("Repository enrollment requires admin or maintain authority"));
  // Looked at once after all refusals; none of them may have left a record behind.
  EXPECT_FALSE(repo("acme/gadget"));

  // Maintain without admin is the least authority that suffices.
  github_.with_state([](test::FakeGitHubState& s) {
    s.repos.at("acme/gadget").object["permissions"] = {{"admin", false}, {"maintain", true}};
  });
  // The operator's login matches whatever the case of its letters.
  const Json answer = ok("enroll", {{"repo", "Acme/Gadget"}, {"githubToken", kLeadToken}, {"worker", "w1"}});
  // Names and order of the members are pinned, as the same record is stored and compared as text
  // below.
  EXPECT_EQ(member_names(answer), (std::vector<std::string>{"name", "installation", "worker", "policy", "authors",
                                                            "requesters", "settings", "enrolledAt", "excluded"}));
  EXPECT_EQ(answer["name"], "acme/gadget");
  EXPECT_EQ(answer["installation"], 8);
  // The request named no policy, authors or requesters: the default is "selected" with the
  // operator as the one author and requester.
  EXPECT_EQ(answer["policy"], "selected");
  EXPECT_EQ(answer["authors"], Json({"lead"}));
  EXPECT_EQ(answer["requesters"], Json({"lead"}));
  EXPECT_EQ(answer["settings"], Json::object());
  // Open pull requests found at enrollment are only noted here, which is why no job exists
  // afterwards.
  EXPECT_EQ(answer["excluded"], Json({3, 5, 8}));
  EXPECT_EQ(repo("acme/gadget")->dump(), answer.dump());
  EXPECT_TRUE(jobs().empty());

  // A repeat is refused before GitHub hears of it; a re-enrollment changes
  // the installation alone.
  github_.clear_requests();
  expect_answer(post("enroll", {{"repo", "acme/gadget"}, {"githubToken", kLeadToken}}), 400,
                error_body("Repository is already enrolled. Use tarv repo-config to change it, or --reenroll after "
                           "changing the GitHub App installation."));
  EXPECT_TRUE(github_.requests().empty());
  // The App gets a new installation id, 9. It needs its own entry with permissions as well, or the
  // fake GitHub would not know the installation.
  github_.with_state([](test::FakeGitHubState& s) {
    s.repos.at("acme/gadget").installation = 9;
    s.installations[9] = s.app["permissions"];
  });
  // The worker "ghost" would be refused in a first enrollment, and "everyone" would change the
  // policy. Both are ignored here, so neither may show in the result.
  const Json again = ok("enroll", {{"repo", "acme/gadget"}, {"githubToken", kLeadToken}, {"reenroll", true},
                                   {"worker", "ghost"}, {"policy", "everyone"}});
  // Derived from the first answer with one member changed, so the comparison also covers
  // enrolledAt, the exclusions and the order.
  Json expected = answer;
  expected["installation"] = 9;
  EXPECT_EQ(again.dump(), expected.dump());
  EXPECT_EQ(repo("acme/gadget")->dump(), expected.dump());
}

TEST_F(AdminApiTest, EnrollmentWithTheBacklogCatchesUp) {
  // More open pull requests than GitHub lists on one page.
  github_.add_repo("acme/gadget", 8);
  Json numbers = Json::array();
  for (std::int64_t number = 1; number <= 130; ++number) {
    // Written by the operator because the enrollment below names no authors, and the default then
    // admits the operator alone.
    github_.add_pull("acme/gadget", FakeGitHub::make_pull(number, kHead1, "main", "lead"));
    numbers.push_back(number);
  }
  // Set above the 130 jobs that this catch-up brings in, as all of them are expected to be queued
  // and none held.
  config_["catchUp"]["threshold"] = 200;
  start();
  const Json answer = ok("enroll", {{"repo", "acme/gadget"}, {"githubToken", kLeadToken}, {"worker", "w1"},
                                    {"includeBacklog", true}});
  // The answer shows the record as enrolled, with all 130 numbers excluded; the catch-up that
  // follows has emptied the list in the store. Both must hold, so the answer and the stored record
  // differ here.
  EXPECT_EQ(answer["excluded"], numbers);
  EXPECT_EQ((*repo("acme/gadget"))["excluded"], Json::array());
  auto queued = jobs();
  ASSERT_EQ(queued.size(), 130u);
  for (const Json& job : queued) EXPECT_EQ(job["state"], "queued");
  EXPECT_EQ(github_.requests("GET", "/repos/acme/gadget/pulls").size(), 4u);  // two listings of two pages
}

TEST_F(AdminApiTest, RepositorySettingsAndTheirCancellations) {
  enroll_widget();
  // Adds the author that job_of leaves out. Whether a job loses its authorization can be judged
  // only when its author is known, so the one built by job_of alone must survive.
  auto dispatched = [](std::string id, std::string repo, std::string state, std::string author) {
    Json job = job_of(id, repo, 1, state);
    job["author"] = author;
    return job;
  };
  // The author is upper case while the list will say "dev", so this job stays only if the
  // comparison ignores case. The jobs after it vary the state, the repository or the missing
  // author.
  put_job(dispatched("dev-queued", "acme/widget", "queued", "DEV"));
  put_job(dispatched("other-reviewing", "acme/widget", "reviewing", "other"));
  put_job(dispatched("other-paused", "acme/widget", "paused", "other"));
  put_job(dispatched("other-done", "acme/widget", "completed", "other"));
  put_job(dispatched("other-elsewhere", "acme/gadget", "queued", "other"));
  put_job(job_of("undispatched", "acme/widget", 2, "queued"));
  start();

  // Only `repo`: the record stays, and "everyone" cancels nothing.
  const std::string stored = repo("acme/widget")->dump();
  EXPECT_EQ(ok("config-repo", {{"repo", "ACME/widget"}}).dump(), stored);
  EXPECT_EQ(repo("acme/widget")->dump(), stored);
  EXPECT_EQ(job("other-paused")["state"], "paused");

  // Narrowing the policy takes effect at once on jobs already stored, not just on later ones.
  const Json answer = ok("config-repo", {{"repo", "acme/widget"}, {"policy", "selected"}, {"authors", {"dev"}}});
  EXPECT_EQ(answer["policy"], "selected");
  EXPECT_EQ(answer["authors"], Json({"dev"}));
  EXPECT_EQ(repo("acme/widget")->dump(), answer.dump());
  // Both a running and a paused review are cancelled, since neither has finished.
  for (const char* id : {"other-reviewing", "other-paused"}) {
    const Json cancelled = job(id);
    EXPECT_EQ(cancelled["state"], "cancelled") << id;
    EXPECT_EQ(cancelled["autoRecover"], false);
    EXPECT_EQ(cancelled["reason"], "PR author is no longer authorized");
  }
  EXPECT_EQ(job("dev-queued")["state"], "queued");
  // The job of the listed author was not touched at all: it has not even gained a reason.
  EXPECT_EQ(json_find(job("dev-queued"), "reason"), nullptr);
  // Left alone in turn: a finished job, a job of another repository, and a job without an author.
  EXPECT_EQ(job("other-done")["state"], "completed");
  EXPECT_EQ(job("other-elsewhere")["state"], "queued");
  EXPECT_EQ(job("undispatched")["state"], "queued");

  // Settings are replaced whole; an empty authors list is accepted here.
  ok("config-repo", {{"repo", "acme/widget"}, {"settings", {{"model", "m1"}, {"effort", "high"}}}});
  // Only the effort is sent this time; a merge would have kept the model "m1" from the call
  // before.
  const Json cleared = ok("config-repo", {{"repo", "acme/widget"}, {"settings", {{"effort", "low"}}},
                                          {"authors", Json::array()}, {"policy", "everyone"}});
  EXPECT_EQ(cleared["settings"], Json({{"effort", "low"}}));
  EXPECT_EQ(cleared["authors"], Json::array());
}

TEST_F(AdminApiTest, PauseReviewRestartAndResume) {
  enroll_widget();
  // Installation 99 is unknown to the fake GitHub, which stands for an App removed after the
  // enrollment.
  enroll({{"name", "acme/gone"}, {"installation", 99}, {"worker", "w1"}, {"policy", "everyone"}});
  github_.add_pull("acme/widget", FakeGitHub::make_pull(12, kHead1));
  start();
  const Json repo_query = {{"repo", "acme/widget"}, {"number", 12}};

  // No job: nothing changes.
  EXPECT_EQ(ok("pause", repo_query), Json({{"paused", true}}));
  EXPECT_TRUE(jobs().empty());
  // A pull request GitHub does not know is named; an App uninstalled since
  // enrollment is told apart from it.
  for (const char* action : {"review", "restart"}) {
    expect_answer(post(action, {{"repo", "acme/widget"}, {"number", 99}}), 404,
                  error_body("GitHub GET /repos/acme/widget/pulls/99 returned 404\nPull request acme/widget#99 does "
                             "not exist."));
    // The request for an installation token fails first, so the pull request is never looked up
    // and the answer speaks of the App.
    expect_answer(post(action, {{"repo", "acme/gone"}, {"number", 12}}), 404,
                  error_body("GitHub POST /app/installations/99/access_tokens returned 404\nThe GitHub App is not "
                             "installed on acme/gone. Install the App at "
                             "https://github.com/apps/tarv-test/installations/new and run tarv enroll acme/gone "
                             "--reenroll."));
  }
  EXPECT_TRUE(jobs().empty());

  // An operator's review is marked manual and is queued although no worker is there to take it, so
  // the job stays put for the steps below.
  const Json reviewed = ok("review", repo_query);
  EXPECT_EQ(reviewed["state"], "queued");
  EXPECT_EQ(reviewed["manual"], true);
  EXPECT_EQ(reviewed["restart"], false);
  EXPECT_EQ(reviewed["priority"], 2);

  // A number may also come as text, with or without a plus sign: "+12" and "12" both mean pull
  // request 12.
  EXPECT_EQ(ok("pause", {{"repo", "acme/widget"}, {"number", "+12"}}), Json({{"paused", true}}));
  // Read from the store, because the answer to a pause says nothing about the job.
  Json paused = job(reviewed["id"]);
  EXPECT_EQ(paused["state"], "paused");
  EXPECT_EQ(paused["autoRecover"], false);
  EXPECT_EQ(paused["reason"], "Paused by the operator");

  // A restart supersedes the unfinished job even for the same commit.
  const Json restarted = ok("restart", {{"repo", "acme/widget"}, {"number", "12"}});
  EXPECT_NE(restarted["id"], reviewed["id"]);
  EXPECT_EQ(restarted["restart"], true);
  EXPECT_EQ(job(reviewed["id"])["state"], "superseded");

  // Resume with a new effort: the model stays, one settings change per resume.
  ok("pause", repo_query);
  const Json resumed = ok("resume", {{"repo", "acme/widget"}, {"number", 12}, {"effort", "high"}});
  // Resuming continues the same job under its id and counts up resumeEpoch, where a restart made a
  // new one.
  EXPECT_EQ(resumed["id"], restarted["id"]);
  EXPECT_EQ(resumed["state"], "queued");
  EXPECT_EQ(resumed["resumeEpoch"], 1);
  EXPECT_EQ(resumed["settings"]["effort"], "high");
  // No model was sent, so it comes from the configured worker. The settings are stored in full
  // from then on, not just the member that was changed.
  EXPECT_EQ(resumed["settings"]["model"], config_["worker"]["model"]);
  EXPECT_EQ(member_names(resumed["settings"]),
            (std::vector<std::string>{"model", "effort", "subagents", "retry", "timeoutMs"}));
  ASSERT_EQ(resumed["settingsChanges"].size(), 1u);
  EXPECT_EQ(member_names(resumed["settingsChanges"][0]), (std::vector<std::string>{"model", "effort", "at"}));
  EXPECT_EQ(resumed["settingsChanges"][0]["effort"], "high");
  // The answer and the stored job agree to the byte.
  EXPECT_EQ(job(restarted["id"]).dump(), resumed.dump());

  // An effort the rules refuse leaves the job as it was.
  ok("pause", repo_query);
  // The snapshot is taken after the pause, so it can show that the refused resume left the job
  // paused with its epoch and settings unchanged.
  const std::string before = job(restarted["id"]).dump();
  expect_answer(post("resume", {{"repo", "acme/widget"}, {"number", 12}, {"effort", ""}}), 400,
                error_body("Model and reasoning selections must be nonempty strings"));
  EXPECT_EQ(job(restarted["id"]).dump(), before);

  // The refused attempt leaves no trace: this is the second change and the second epoch, and the
  // first entry is kept ahead of the new one.
  const Json again = ok("resume", {{"repo", "acme/widget"}, {"number", 12}, {"effort", "low"}});
  ASSERT_EQ(again["settingsChanges"].size(), 2u);
  EXPECT_EQ(again["settingsChanges"][1]["effort"], "low");
  EXPECT_EQ(again["settings"]["effort"], "low");
  EXPECT_EQ(again["resumeEpoch"], 2);
}

TEST_F(AdminApiTest, ReleaseDrainAndCleanup) {
  // Three held jobs in three repositories, plus a paused one that a release must not touch.
  put_job(job_of("held-widget", "acme/widget", 1, "held"));
  put_job(job_of("held-gadget", "acme/gadget", 1, "held"));
  put_job(job_of("held-other", "acme/other", 2, "held"));
  put_job(job_of("paused", "acme/widget", 3, "paused"));
  Json old = job_of("old", "acme/widget", 4, "completed");
  // Eight days of 86,400,000 ms each, old enough for the cleanup to drop the report and patch of a
  // finished job.
  old["updatedAt"] = now_ms() - 8 * 86'400'000LL;
  old["report"] = {{"summary", "s"}};
  old["patch"] = "diff";
  put_job(old);
  start();

  // The repository need not be enrolled; its name folds to lower case.
  EXPECT_EQ(ok("release", {{"repo", "ACME/Widget"}}), Json({{"released", 1}}));
  EXPECT_EQ(job("held-widget")["state"], "queued");
  EXPECT_EQ(ok("release", Json::object()), Json({{"released", 2}}));
  EXPECT_EQ(ok("release", Json::object()), Json({{"released", 0}}));
  EXPECT_EQ(job("paused")["state"], "paused");

  // Sent twice to show that a repeat gives the same answer and is no error; the status must agree
  // afterwards.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("drain", Json::object()), Json({{"draining", true}}));
  EXPECT_EQ(Json::parse(admin("GET", "status").body)["draining"], true);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ok("undrain", Json::object()), Json({{"draining", false}}));
  EXPECT_EQ(Json::parse(admin("GET", "status").body)["draining"], false);

  // No repository is enrolled in this test, so there is no entry to report.
  EXPECT_EQ(ok("catch-up", Json::object()), Json::object());
  EXPECT_EQ(ok("cleanup", Json::object()), Json({{"cleaned", true}}));
  EXPECT_EQ(json_find(job("old"), "report"), nullptr);
  EXPECT_EQ(json_find(job("old"), "patch"), nullptr);
}

TEST_F(AdminApiTest, CatchUpFollowsWhatIsOpenNow) {
  // Only octocat is an accepted author here, and number 8 belongs to the backlog.
  enroll_widget("selected", Json({8}));
  enroll({{"name", "acme/other"}, {"installation", 7}, {"worker", "w1"}, {"policy", "everyone"}});
  github_.add_repo("acme/other", 7);
  auto pull = [](std::int64_t number, std::string head = kHead1) {
    return FakeGitHub::make_pull(number, head);
  };
  // Number 3 has moved on to kHead2, while the job stored for it below is still for kHead1.
  for (std::int64_t number : {1, 2, 3, 4, 5, 8, 9}) {
    github_.add_pull("acme/widget", pull(number, number == 3 ? kHead2 : kHead1));
  }
  Json draft = pull(6);
  draft["draft"] = true;
  github_.add_pull("acme/widget", draft);
  github_.add_pull("acme/widget", FakeGitHub::make_pull(7, kHead1, "main", "stranger"));

  // Each id names its case and its pull request number. The jobs cover a current one, an outdated
  // one, two finished ones, a draft, a stranger's, a cancelled one and a closed one.
  put_job(job_of("current2", "acme/widget", 2, "queued"));
  put_job(job_of("older3", "acme/widget", 3, "queued"));
  Json reviewed4 = job_of("reviewed4", "acme/widget", 4, "completed");
  // Reviewed against the target as it is now, so nothing is left to do for number 4. For number 5
  // the target has moved since.
  reviewed4["comparison"] = {{"targetSha", kTargetSha}};
  put_job(reviewed4);
  Json moved5 = job_of("moved5", "acme/widget", 5, "completed");
  moved5["comparison"] = {{"targetSha", "4444444444444444444444444444444444444444"}};
  put_job(moved5);
  put_job(job_of("draft6", "acme/widget", 6, "reviewing"));
  put_job(job_of("stranger7", "acme/widget", 7, "held"));
  put_job(job_of("cancelled9", "acme/widget", 9, "cancelled"));
  put_job(job_of("closed20", "acme/widget", 20, "paused"));
  // Shares number 20 with the closed pull request but belongs to a repository that the first
  // catch-up does not name.
  put_job(job_of("elsewhere20", "acme/other", 20, "queued"));
  start();

  // Four are queued: 1 had no job, 3 has a new commit, 5 a new target, and the job of 9 had been
  // cancelled. Numbers 2 and 4 are up to date, 6 is a draft, 7 has a stranger as author, 8 is
  // excluded and 20 is no longer open.
  EXPECT_EQ(ok("catch-up", {{"repo", "acme/widget"}}), Json::parse(R"({"acme/widget":{"queued":4,"held":0}})"));
  // A null reason means that neither the reason nor autoRecover is checked for that job.
  struct Expected { std::string id; std::string state; Json reason; };
  const Expected expected[] = {
      {"current2", "queued", nullptr},          {"older3", "superseded", nullptr},
      {"reviewed4", "completed", nullptr},      {"moved5", "completed", nullptr},
      {"draft6", "cancelled", "PR is a draft"}, {"stranger7", "cancelled", "PR author is not authorized"},
      {"cancelled9", "cancelled", nullptr},     {"closed20", "cancelled", "PR is closed"},
      {"elsewhere20", "queued", nullptr},
  };
  for (const auto& e : expected) {
    const Json stored = job(e.id);
    EXPECT_EQ(stored["state"], e.state) << e.id;
    if (!e.reason.is_null()) {
      EXPECT_EQ(stored["reason"], e.reason) << e.id;
      EXPECT_EQ(stored["autoRecover"], false) << e.id;
    }
  }
  std::vector<std::int64_t> queued;
  // The old job of number 2 is left out because it was queued before the catch-up; what remains
  // are the four new jobs.
  for (const Json& j : jobs()) {
    if (j["state"] == "queued" && j["repo"] == "acme/widget" && j["id"] != "current2") queued.push_back(j["number"]);
  }
  EXPECT_EQ(queued, (std::vector<std::int64_t>{1, 3, 5, 9}));

  // The backlog comes in only when asked for, and leaves `excluded` for good.
  EXPECT_EQ(ok("catch-up", Json::object()),
            Json::parse(R"({"acme/widget":{"queued":0,"held":0},"acme/other":{"queued":0,"held":0}})"));
  // The one job queued is for number 8.
  EXPECT_EQ(ok("catch-up", {{"repo", "acme/widget"}, {"includeBacklog", true}}),
            Json::parse(R"({"acme/widget":{"queued":1,"held":0}})"));
  EXPECT_EQ((*repo("acme/widget"))["excluded"], Json::array());
}

TEST_F(AdminApiTest, CatchUpsOfOneRepositoryTakeTurns) {
  enroll_widget();
  github_.add_pull("acme/widget", FakeGitHub::make_pull(1));
  start();
  // Keeps the first catch-up inside its listing long enough for the second to arrive meanwhile.
  github_.delay("GET", "/repos/acme/widget/pulls", std::chrono::milliseconds(500));
  // Runs on a thread of its own because post() blocks until the answer. If the test returns early,
  // the destructor of the future waits for that thread, so the captured fixture stays valid.
  auto first = std::async(std::launch::async, [&] { return post("catch-up", {{"repo", "acme/widget"}}); });
  // The second is sent only once the first has reached GitHub, which fixes which of them goes
  // first.
  ASSERT_TRUE(eventually([&] { return !github_.requests("GET", "/repos/acme/widget/pulls").empty(); }));
  const auto second = post("catch-up", {{"repo", "acme/widget"}});
  // Run side by side, both could find pull request 1 without a job and queue it twice. Taking
  // turns, the first queues 1 and the second sees that job and queues 0.
  EXPECT_EQ(first.get().body, R"({"acme/widget":{"queued":1,"held":0}})");
  EXPECT_EQ(second.body, R"({"acme/widget":{"queued":0,"held":0}})");
  EXPECT_EQ(jobs().size(), 1u);
}

TEST_F(AdminApiTest, StartUpCatchUpDefersOnlyTheRepositoryGitHubRefuses) {
  // Here no action is posted; the catch-up comes from the start of the service itself.
  config_["catchUp"]["enabled"] = true;
  github_.add_repo("acme/gadget", 8);
  github_.add_pull("acme/widget", FakeGitHub::make_pull(1));
  github_.add_pull("acme/gadget", FakeGitHub::make_pull(2));
  enroll_widget();
  // Comes between the other two both in order of enrollment and by name, so a pass that stopped at
  // the failure would leave a repository without its job in either order.
  enroll({{"name", "acme/gone"}, {"installation", 99}, {"worker", "w1"}, {"policy", "everyone"}});
  enroll({{"name", "acme/gadget"}, {"installation", 8}, {"worker", "w1"}, {"policy", "everyone"}});
  start();
  ASSERT_TRUE(eventually([&] { return jobs().size() == 2; }, std::chrono::seconds(10))) << run_->err();
  // The message may come after both jobs are stored. Waiting for the newline makes sure that the
  // whole line has been written.
  ASSERT_TRUE(eventually([&] { return run_->err().find('\n') != std::string::npos; }, std::chrono::seconds(10)));
  // Stopped before the comparison, so that the error output is complete and a second line would be
  // noticed.
  stop();
  // Only the first line of GitHub's error is reported here, without the advice on installing the
  // App that an action's answer carries.
  EXPECT_EQ(run_->err(), "Catch-up deferred: GitHub POST /app/installations/99/access_tokens returned 404\n");
  std::vector<std::string> keys;
  for (const Json& j : jobs()) keys.push_back(j["key"]);
  // The order in which the two repositories are handled is not part of this test.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"acme/gadget#2", "acme/widget#1"}));
}

}  // namespace
}  // namespace tarv
