/*
 * Runs `fetch_pull_request_source` against a fake GitHub server and checks what it returns, leaves
 * on disk, passes to git and throws. The fixture builds a small history on the server, and the job
 * and pull request JSON are derived from it. Most tests go through `fetch`, which runs the
 * asynchronous call to its end, so a failure arrives as an ordinary exception. The tests then
 * change one input, such as the ref on the server, the token, the cancellation state or a JSON
 * field, and compare the exact error text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "async_support.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/tool_standins.hpp"
#include "inspection/comparison.hpp"
#include "inspection/git_runner.hpp"
#include "inspection/pr_fetch.hpp"
#include "test_support.hpp"
#include "util/base64.hpp"

namespace tarv {
namespace {

using test::git_commit;
using test::git_set_ref;

constexpr const char* kToken = "ghs_readonly_token";

// GitHub with acme/widgets: main moved on after the pull request's base, and
// pull request 7 branches off that base.
class PullRequestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    github_.add_repo("Acme/Widgets", 77);
    github_.add_installation_token(kToken, 77);
    const auto repo = github_.git_repo("acme/widgets");
    // The commits form a fork: `target_sha_` and `head_` both have `fork_point_` as their only
    // parent. The merge base therefore differs from the tip of main, and a fetch that confused the
    // two would return the wrong `base`.
    fork_point_ = git_commit(repo, {{"README.md", "one\n"}});
    target_sha_ = git_commit(repo, {{"README.md", "one\ntwo\n"}}, {fork_point_}, "Main moves on");
    head_ = git_commit(repo, {{"README.md", "one\n"}, {"src/new.c", "int x;\n"}}, {fork_point_}, "Feature");
    git_set_ref(repo, "refs/heads/main", target_sha_);
    // The head is published under the pull request ref rather than as a branch, so the fetch has
    // to ask for refs/pull/7/head.
    git_set_ref(repo, "refs/pull/7/head", head_);
  }

  // The repository is written in mixed case here, while the fixture looks it up as acme/widgets.
  // The ID doubles as the directory name that `job_dir` expects under sources.
  Json job() const { return Json{{"id", "0123abcd_job-1"}, {"repo", "Acme/Widgets"}, {"number", 7}}; }
  Json pull() const {
    Json pull = test::FakeGitHub::make_pull(7, head_);
    // The base SHA of the pull request is the current tip of main, not the commit the branch
    // forked from. The merge base has to be worked out from the history.
    pull["base"]["sha"] = target_sha_;
    return pull;
  }
  // Each call passes a fresh token that nobody cancels. A test of cancellation has to call the
  // function directly.
  Json fetch(const Json& job, const Json& pull, const std::string& token = kToken) {
    return test::run_async(fetch_pull_request_source(home_.path(), token, job, pull, CancellationToken()));
  }
  std::filesystem::path job_dir() const { return home_.path() / "sources" / "0123abcd_job-1"; }

  test::FakeGitHub github_;
  // Members are initialized in declaration order, so `github_` must stay above this line: its URL
  // is read here. Destruction runs the other way round, so this override goes before the server
  // does.
  test::ScopedEnv web_url_{"TARV_GITHUB_WEB_URL", github_.url()};
  test::TempDir home_;
  std::string fork_point_, target_sha_, head_;
};

TEST_F(PullRequestFetch, ReturnsTheComparisonAndFetchesAgainIntoTheSameRepository) {
  // `base` is the fork point and `targetSha` is the tip of main, which are two different commits
  // in this fixture.
  const std::string expected = compact_json(Json{{"dir", job_dir().string()},
                                                 {"head", head_},
                                                 {"base", fork_point_},
                                                 {"target", "main"},
                                                 {"targetSha", target_sha_}});
  EXPECT_EQ(compact_json(fetch(job(), pull())), expected);
  EXPECT_EQ(compact_json(fetch(job(), pull())), expected);  // a retried job reuses its directory

  struct stat info {};
  ASSERT_EQ(::stat(job_dir().c_str(), &info), 0);
  // The mask keeps the nine permission bits and drops the file type. 0700 gives access to the
  // owner and to no group or other user.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  const std::string config = test::read_file(job_dir() / "config");
  EXPECT_EQ(config.find("extraheader"), std::string::npos) << config;
  // Basic authentication sends user and token together in base64, so a search for the plain token
  // would miss a stored credential. The encoded form is what must be absent from the config.
  EXPECT_EQ(config.find(base64_encode(std::string("x-access-token:") + kToken)), std::string::npos);
}

TEST_F(PullRequestFetch, TokenTravelsOnlyInTheFetchEnvironment) {
  // The path of the machine's git is taken before PATH is replaced below, so that the rule can
  // hand each call on to the real program.
  const std::string git = test::machine_git();
  test::TempDir tools_dir;
  test::ToolStandins tools(tools_dir / "home", tools_dir / "bin", {"git"});
  tools.add_rule("git", Json{{"exec", git}});
  {
    // Both overrides last only for this block. The recorded calls are read after it, with the
    // usual environment back in place.
    test::ScopedEnv path("PATH", tools.path_value());
    test::ScopedEnv home("HOME", tools.home().string());
    fetch(job(), pull());
  }
  const std::string header = base64_encode(std::string("x-access-token:") + kToken);
  // Guards against an empty proof: if no recorded call matched the fetch below, the checks inside
  // that branch would not run and the test would pass without them.
  bool fetched = false;
  for (const Json& call : tools.calls("git")) {
    const std::string args = compact_json(call["args"]);
    EXPECT_EQ(args.find(kToken), std::string::npos) << args;
    EXPECT_EQ(args.find(header), std::string::npos) << args;
    // The refspec tells this fetch from other git calls. It stores the pull request's head under
    // refs/tarv/head in the local repository.
    if (args.find("\"fetch\"") != std::string::npos && args.find("refs/pull/7/head:refs/tarv/head") != std::string::npos) {
      fetched = true;
      // Git reads extra configuration from GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n, which keeps
      // the header out of the argument list. The key carries the server's URL, so git adds the
      // header only to requests for that server.
      EXPECT_EQ(call["env"].value("GIT_CONFIG_KEY_0", ""), "http." + github_.url() + "/.extraheader");
      EXPECT_EQ(call["env"].value("GIT_CONFIG_VALUE_0", ""), "AUTHORIZATION: basic " + header);
    }
    // Creating the repository needs no network, so the credential must not be in the environment
    // of that call either.
    if (args.find("\"init\"") != std::string::npos) {
      EXPECT_FALSE(call["env"].contains("GIT_CONFIG_VALUE_0"));
    }
  }
  EXPECT_TRUE(fetched);
}

TEST_F(PullRequestFetch, MovedHeadIsSupersededWrongTokenIsGitsFailureAndCancelStops) {
  // The pull request gained a commit after the job was leased.
  const auto repo = github_.git_repo("acme/widgets");
  // Only the ref on the server moves. `pull()` still names the old `head_`, which is the mismatch
  // the fetch has to notice.
  git_set_ref(repo, "refs/pull/7/head", git_commit(repo, {{"README.md", "three\n"}}, {head_}, "Later push"));
  try {
    fetch(job(), pull());
    ADD_FAILURE() << "a moved head was accepted";
  } catch (const InspectionError& e) {
    EXPECT_EQ(e.kind(), "superseded");
    EXPECT_STREQ(e.what(), "PR changed while fetching");
  }

  CancellationToken cancelled;
  // The token is cancelled before the call starts. The ref is still moved at this point, so
  // getting the cancellation message rather than "PR changed while fetching" shows that
  // cancellation is noticed first.
  cancelled.cancel();
  try {
    test::run_async(fetch_pull_request_source(home_.path(), kToken, job(), pull(), cancelled));
    ADD_FAILURE() << "a cancelled review fetched";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Inspection cancelled");
  }

  try {
    fetch(job(), pull(), "ghs_wrong");
    ADD_FAILURE() << "a wrong token was accepted";
  } catch (const std::exception& e) {
    // The git error may be wrapped in other exceptions, so it is looked up among the causes
    // instead of being caught by type. 128 is the status git exits with on a fatal error.
    const GitFailure* failure = find_cause<GitFailure>(e);
    ASSERT_NE(failure, nullptr) << e.what();
    EXPECT_EQ(failure->code(), 128);
    // The message may end up in logs, so it must not repeat the token that was used.
    EXPECT_EQ(std::string(e.what()).find("ghs_wrong"), std::string::npos);
  }
}

TEST_F(PullRequestFetch, MalformedInputFailsBeforeAnyDirectoryOrGit) {
  // Forty characters that are all hexadecimal digits, so the length is right and only the upper
  // case can cause the refusal.
  const std::string upper(40, 'A');
  struct Case {
    std::string name;
    // Edits a fresh copy of a valid job and pull request, so each row breaks one thing and its
    // message can be tied to that.
    std::function<void(Json& job, Json& pull)> change;
    std::string message;
  };
  // A field of the wrong type counts as missing for `id`, but the number has one message for
  // absent, text, fractional and non-positive values. With the whole pull request null, the
  // message names the inner field `sha`. The short target has 39 digits, one below a full SHA-1.
  const std::vector<Case> cases = {
      {"id with a slash", [](Json& j, Json&) { j["id"] = "a/b"; }, "Invalid job ID"},
      {"id with a dot", [](Json& j, Json&) { j["id"] = ".."; }, "Invalid job ID"},
      {"empty id", [](Json& j, Json&) { j["id"] = ""; }, "Invalid job ID"},
      {"id not text", [](Json& j, Json&) { j["id"] = 5; }, "Missing inspection field id"},
      {"repo missing", [](Json& j, Json&) { j.erase("repo"); }, "Missing inspection field repo"},
      {"one part", [](Json& j, Json&) { j["repo"] = "widgets"; }, "Invalid repository"},
      {"three parts", [](Json& j, Json&) { j["repo"] = "a/b/c"; }, "Invalid repository"},
      {"empty owner", [](Json& j, Json&) { j["repo"] = "/b"; }, "Invalid repository"},
      {"dot-dot name", [](Json& j, Json&) { j["repo"] = "a/.."; }, "Invalid repository"},
      {"blank in a part", [](Json& j, Json&) { j["repo"] = "a b/c"; }, "Invalid repository"},
      {"number 0", [](Json& j, Json&) { j["number"] = 0; }, "Invalid pull request number"},
      {"number -3", [](Json& j, Json&) { j["number"] = -3; }, "Invalid pull request number"},
      {"number 4.5", [](Json& j, Json&) { j["number"] = 4.5; }, "Invalid pull request number"},
      {"number as text", [](Json& j, Json&) { j["number"] = "7"; }, "Invalid pull request number"},
      {"number missing", [](Json& j, Json&) { j.erase("number"); }, "Invalid pull request number"},
      {"upper-case head", [&](Json&, Json& p) { p["head"]["sha"] = upper; }, "Invalid Git revision"},
      {"short head", [](Json&, Json& p) { p["head"]["sha"] = "abc123"; }, "Invalid Git revision"},
      {"no head", [](Json&, Json& p) { p.erase("head"); }, "Missing inspection field sha"},
      {"short target", [](Json&, Json& p) { p["base"]["sha"] = std::string(39, 'a'); }, "Invalid Git revision"},
      {"pull request null", [](Json&, Json& p) { p = nullptr; }, "Missing inspection field sha"},
  };
  for (const Case& c : cases) {
    Json bad_job = job();
    Json bad_pull = pull();
    c.change(bad_job, bad_pull);
    try {
      fetch(bad_job, bad_pull);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message.c_str()) << c.name;
    }
    // Looking after each row shows that the input was checked before the directory was created.
    // The rows share `home_`, so a directory left by one would also fail those after it.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / "sources")) << c.name;
  }
  // Checked once for all rows: none of them got as far as a request to the server.
  EXPECT_TRUE(github_.requests().empty());
}

}  // namespace
}  // namespace tarv
