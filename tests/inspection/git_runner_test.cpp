// The hardened git runner, against real git and against the git stand-in
// (tests/fakes/bin/git) for hangs, failures and signals.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/tool_standins.hpp"
#include "inspection/fixture_repo.hpp"
#include "inspection/git_runner.hpp"
#include "process/process_test_support.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The outcome of a run: its output, or the error.
struct Outcome {
  // Stays empty when the run throws, since it is assigned only once the whole run has returned.
  std::string output;
  std::exception_ptr error;

  // An empty string stands for success, so tests compare with "" before they look at the output.
  // The stored exception can only be read by throwing it again; one not derived from
  // std::exception would leave this method.
  std::string message() const {
    if (!error) return "";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

// Turns every exception into a value, so a test can check the message, the cause chain and the
// output after the run has ended. The default limit is 1 MiB (1 << 20 bytes).
Outcome run_collected(GitRun run, std::size_t limit = 1 << 20) {
  Outcome outcome;
  try {
    outcome.output = run_async(run_inspection_git(std::move(run), limit));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

class GitRunnerTest : public ::testing::Test {
 protected:
  GitRunnerTest() : tools_(dir_ / "home", dir_ / "bin", {"git"}) { fs::create_directories(dir_ / "repo"); }

  // A run of the stand-in: PATH finds it, HOME holds its rules.
  GitRun standin_run(std::vector<std::string> args) {
    GitRun run;
    run.dir = (dir_ / "repo").string();
    run.args = std::move(args);
    run.extra_env = {{"PATH", tools_.path_value()}, {"HOME", tools_.home().string()}};
    return run;
  }

  // Holds one process id per line, one for each grandchild that a rule with "grandchild" started.
  fs::path grandchildren() const { return tools_.home() / ".fake-tools" / "grandchildren.txt"; }

  TempDir dir_;
  ToolStandins tools_;
};

TEST_F(GitRunnerTest, StartsGitWithTheFixedOptionsAndEnvironment) {
  // The run is given a link to the directory, so the check on -C below shows that the runner
  // passes the resolved path and not the one it was given.
  fs::create_directory_symlink(dir_ / "repo", dir_ / "link");
  GitRun run = standin_run({"ls-tree", "-z", "x"});
  run.dir = (dir_ / "link").string();
  // These two try to switch off fixed settings. The checks below still expect "1", so the runner's
  // own values win over extra_env, while an unrelated name such as EXTRA passes through.
  run.extra_env["GIT_NO_REPLACE_OBJECTS"] = "0";
  run.extra_env["GIT_ATTR_NOSYSTEM"] = "0";
  run.extra_env["EXTRA"] = "yes";
  tools_.add_rule("git", Json{{"stdout", "out"}});
  Outcome outcome = run_collected(std::move(run));
  ASSERT_EQ(outcome.message(), "");
  EXPECT_EQ(outcome.output, "out");

  // Resolved here too, because the temporary directory may itself lie behind a link.
  const std::string repo = fs::canonical(dir_ / "repo").string();
  Json call = tools_.calls("git").at(0);
  // Compares the whole list, order included: the fixed options come first, then -C with the
  // directory, then the caller's arguments unchanged.
  EXPECT_EQ(call["args"], Json::array({"--no-pager", "--literal-pathspecs", "-c", "core.hooksPath=/dev/null", "-c",
                                       "protocol.file.allow=never", "-c", "protocol.ext.allow=never", "-c",
                                       "credential.helper=", "-c", "core.fsmonitor=false", "-C", repo, "ls-tree",
                                       "-z", "x"}));
  const Json& env = call["env"];
  EXPECT_EQ(env["GIT_NO_REPLACE_OBJECTS"], "1");
  EXPECT_EQ(env["GIT_ATTR_NOSYSTEM"], "1");
  EXPECT_EQ(env["GIT_CONFIG_GLOBAL"], "/dev/null");
  EXPECT_EQ(env["GIT_CONFIG_NOSYSTEM"], "1");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["EXTRA"], "yes");
  EXPECT_FALSE(env.contains("PWD"));  // nothing else of this process's environment
  EXPECT_EQ(call["stdin"], "/dev/null");
  EXPECT_NE(call["pgid"].get<pid_t>(), ::getpgrp());  // a process group of its own
}

TEST_F(GitRunnerTest, RefusesBeforeStartingAnything) {
  GitRun cancelled = standin_run({"status"});
  // Cancelled before the run begins, so the refusal must come without a git process; the empty
  // call list below confirms it.
  cancelled.cancel.cancel();
  EXPECT_EQ(run_collected(std::move(cancelled)).message(), "Inspection cancelled");

  // A directory that does not exist, an empty name and a name with a NUL inside. The length 6 is
  // needed because a plain literal would end at the NUL and become "repo".
  for (std::string dir : {(dir_ / "missing").string(), std::string(), std::string("repo\0x", 6)}) {
    GitRun run = standin_run({"status"});
    run.dir = dir;
    Outcome outcome = run_collected(std::move(run));
    EXPECT_EQ(outcome.message(), "Invalid Git repository directory");
    EXPECT_EQ(error_chain(outcome.error).size(), 2u);  // the system's error as its cause
  }
  EXPECT_TRUE(tools_.calls("git").empty());

  GitRun no_git = standin_run({"status"});
  // This directory is never created, so the search along PATH finds no git and starting it fails
  // with the system's "No such file or directory".
  no_git.extra_env["PATH"] = (dir_ / "empty").string();
  Outcome outcome = run_collected(std::move(no_git));
  EXPECT_EQ(outcome.message(), "Cannot start Git");
  EXPECT_EQ(error_chain(outcome.error).at(1), "No such file or directory");
}

TEST_F(GitRunnerTest, OutputLimitAndFailures) {
  // Each rule applies to calls that have the given word among their arguments, so the single
  // argument of each run below picks its behaviour.
  tools_.add_rule("git", Json{{"has", {"out"}}, {"stdout", std::string(1024, 'x')}});
  tools_.add_rule("git", Json{{"has", {"err"}}, {"stderr", "  " + std::string(102400, 'e') + "\n"}, {"exit", 128}});
  tools_.add_rule("git", Json{{"has", {"killed"}}, {"signal", SIGKILL}});

  // The limit is inclusive: 1,024 bytes pass with a limit of 1,024 and fail with 1,023.
  EXPECT_EQ(run_collected(standin_run({"out"}), 1024).output, std::string(1024, 'x'));
  EXPECT_EQ(run_collected(standin_run({"out"}), 1023).message(), "Git output exceeds 1023 bytes");

  Outcome failed = run_collected(standin_run({"err"}));
  const auto* failure = find_cause<GitFailure>(failed.error);
  ASSERT_NE(failure, nullptr) << failed.message();
  EXPECT_EQ(failure->code(), 128);
  // Of the error output the first 65,536 bytes count, and the surrounding white space is then
  // trimmed: two leading spaces leave 65,534 letters of the 102,400 printed.
  EXPECT_EQ(failure->stderr_text(), std::string(65534, 'e'));
  EXPECT_EQ(failed.message(), "Git exited with status 128: " + std::string(65534, 'e'));

  Outcome killed = run_collected(standin_run({"killed"}));
  ASSERT_NE(find_cause<GitFailure>(killed.error), nullptr) << killed.message();
  // A git ended by a signal has no exit status, so the failure carries -1 in its place.
  EXPECT_EQ(find_cause<GitFailure>(killed.error)->code(), -1);
}

// A git that never ends is killed with its whole group at the deadline and on
// cancellation.
TEST_F(GitRunnerTest, HangingGitIsKilledWithItsGroup) {
  tools_.add_rule("git", Json{{"grandchild", true}, {"hang", true}});

  GitRun slow = standin_run({"grep"});
  slow.deadline = std::chrono::milliseconds(500);
  EXPECT_EQ(run_collected(std::move(slow)).message(), "Git timed out");

  GitRun cancelled = standin_run({"grep"});
  // Taken before the run is moved away below; cancelling through this copy reaches the run.
  CancellationToken token = cancelled.cancel;
  // On a loaded machine the first git may have been killed before its child
  // was recorded: the second run's record is the line after those there now.
  const fs::path started = grandchildren();
  // Counts complete lines, and gives 0 while the file does not exist yet.
  const auto lines = [started] {
    return fs::exists(started) ? std::ranges::count(read_file(started), '\n') : std::ptrdiff_t{0};
  };
  // Takes its values as parameters, not captures: parameters are copied into the coroutine's
  // frame, while captures would stay in the lambda object. It polls every 10 ms until a new
  // grandchild is recorded, so the cancellation meets a git that is really running.
  auto cancel_once_started = [](CancellationToken token, auto lines, std::ptrdiff_t before) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (lines() <= before) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
    }
    token.cancel();
  };
  asio::io_context io;
  // lines() is evaluated here, before the second git starts, and so counts only what the first run
  // left. The coroutine itself makes no progress until run_async drives io.
  asio::co_spawn(io, cancel_once_started(token, lines, lines()), asio::detached);
  std::string message;
  try {
    run_async(io, run_inspection_git(std::move(cancelled), 1024));
  } catch (const Error& e) {
    message = e.message();
  }
  EXPECT_EQ(message, "Inspection cancelled");

  // The first git may have been killed before it could record its call.
  std::vector<Json> calls = tools_.calls("git");
  ASSERT_FALSE(calls.empty());
  std::istringstream pids(read_file(grandchildren()));
  // Each git leads its own group, so its group id is also its process id.
  for (const Json& call : calls) EXPECT_TRUE(wait_until_gone(call["pgid"].get<pid_t>()));
  // The grandchildren are checked one by one, since killing git alone would leave them running.
  for (pid_t pid; pids >> pid;) EXPECT_TRUE(wait_until_gone(pid)) << pid;
}

TEST_F(GitRunnerTest, StreamsOutputInOrderAndStopsAtTheConsumersError) {
  TempDir repo_dir;
  FixtureRepo fixture = make_fixture_repo(repo_dir.path());
  GitRun diff;
  diff.dir = fixture.repo.string();
  diff.args = {"diff", fixture.base, fixture.head};
  std::string streamed;
  std::size_t largest = 0;
  run_async(stream_inspection_git(diff, [&](std::string_view chunk) {
    largest = std::max(largest, chunk.size());
    streamed.append(chunk);
  }));
  // The same diff collected in one piece, with a limit of 8 MiB to leave room for the 2 MiB file
  // in it.
  const std::string collected = run_async(run_inspection_git(diff, 8 << 20));
  EXPECT_GT(collected.size(), 2097152u);
  EXPECT_TRUE(streamed == collected);  // not EXPECT_EQ: gtest's line diff of 2 MiB texts exhausts memory
  // No chunk is larger than 16 KiB, so the more than 2,097,152 bytes arrive in at least 129
  // chunks.
  EXPECT_LE(largest, 16384u);

  std::string message;
  try {
    // The consumer throws at the first chunk; its own error must come out, not one about git being
    // stopped.
    run_async(stream_inspection_git(diff, [](std::string_view) { throw Error("consumer refused"); }));
  } catch (const Error& e) {
    message = e.message();
  }
  EXPECT_EQ(message, "consumer refused");
}

// The user's global configuration never reaches git.
TEST_F(GitRunnerTest, GlobalConfigurationIsIgnored) {
  TempDir repo_dir;
  FixtureRepo fixture = make_fixture_repo(repo_dir.path());
  // If git read this file, noprefix would drop the a/ and b/ from the header that is checked
  // below.
  write_file(dir_ / "home" / ".gitconfig", "[diff]\n\tnoprefix = true\n[core]\n\tpager = false\n");
  GitRun diff;
  diff.dir = fixture.repo.string();
  diff.args = {"diff", fixture.base, fixture.head, "--", "a.txt", "src/main.c"};
  diff.extra_env = {{"HOME", (dir_ / "home").string()}, {"XDG_CONFIG_HOME", (dir_ / "home").string()}};
  std::string output = run_async(run_inspection_git(std::move(diff), 1 << 20));
  EXPECT_EQ(output.rfind("diff --git a/src/main.c b/src/main.c\n", 0), 0u) << output;
}

}  // namespace
}  // namespace tarv::test
