// The bounded end of delegated reviews: runs that stop in time end the wait at
// once; a run that does not is killed at the bound together with what it
// started, also a process in a session of its own that its parent left behind.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_support.hpp"
#include "delegation/delegation_tools.hpp"
#include "delegation_support.hpp"
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Named before any co_await: g++ 12 mishandles initializer lists inside one.
Json limited_context(const fs::path& root) {
  return delegation_context(root, Json{{"subagents", Json{{"max", 2}}}});
}

// True when the process no longer runs (gone, or a zombie not yet reaped).
bool ended(pid_t pid) {
  std::string stat;
  try {
    stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// A turn that ignores its token: a shell (in the caller's process group, as a
// delegated Codex is) that leaves a sleeper in a session of its own behind a
// subshell that ends at once, records both ids in `ids_file`, then sleeps.
asio::awaitable<Json> stubborn_turn(fs::path ids_file) {
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", "(setsid sleep 300 & echo $! > '" + ids_file.string() + ".tmp'); echo $$ >> '" +
                            ids_file.string() + ".tmp'; mv '" + ids_file.string() + ".tmp' '" + ids_file.string() +
                            "'; exec sleep 300"};
  request.env = child_base_env();
  request.process_group = false;
  request.null_stdin = true;
  auto child = ChildProcess::start(co_await asio::this_coro::executor, request);
  co_await child->wait_exit();
  throw Error("Killed");
}

// The two ids once the shell has written them.
asio::awaitable<std::pair<pid_t, pid_t>> written_ids(const fs::path& file) {
  const auto deadline = Clock::now() + 10s;
  while (!fs::exists(file)) {
    if (Clock::now() > deadline) throw Error("The turn wrote no ids");
    co_await pause(10ms);
  }
  std::istringstream ids(read_file(file));
  pid_t sleeper = 0, shell = 0;
  ids >> sleeper >> shell;
  co_return std::pair{sleeper, shell};
}

TEST(DelegatedStop, RunsLeftAfterTheGraceAreKilledWithWhatTheyStarted) {
  become_child_subreaper();  // as the inspection server is
  TempDir dir;
  const fs::path ids_file = dir / "ids";
  run_async(
      [&]() -> asio::awaitable<void> {
        DelegatedTurnRunner runner = [ids_file](Json, Json, Json, fs::path, CancellationToken, DelegatedRecordSink,
                                                DelegatedRecordSink) { return stubborn_turn(ids_file); };
        Json context = limited_context(dir.path());
        auto state = co_await load_delegation_state(std::move(context), std::move(runner));
        Json arguments{{"task", "Check the parser"}};
        Json status = co_await call_delegation_tool(state, "start_review_task", std::move(arguments));
        const std::pair<pid_t, pid_t> ids = co_await written_ids(ids_file);
        const pid_t sleeper = ids.first;
        const pid_t shell = ids.second;
        // The subshell has ended: the sleeper is reparented, still running.
        EXPECT_FALSE(ended(sleeper));

        const auto start = Clock::now();
        co_await stop_delegated_reviews(state, 500ms);
        const auto took = Clock::now() - start;
        EXPECT_GE(took, 500ms);
        EXPECT_LT(took, 4s);
        EXPECT_TRUE(ended(shell));
        EXPECT_TRUE(ended(sleeper));
        // The killed run still recorded how it ended.
        const Json task = task_file(*state, status["id"]);
        EXPECT_EQ(task["state"], "paused");
        EXPECT_EQ(task["errorKind"], "interrupted");
      }(),
      30s);
}

TEST(DelegatedStop, RunsThatStopInTimeEndTheWaitAtOnce) {
  TempDir dir;
  auto turns = std::make_shared<ScriptedTurns>();
  turns->hold = true;  // until the token is cancelled
  run_async(
      [&]() -> asio::awaitable<void> {
        Json context = limited_context(dir.path());
        auto state = co_await load_delegation_state(std::move(context), scripted_runner(turns));
        std::vector<std::string> ids;
        for (const std::string text : {"one", "two"}) {
          Json arguments = Json::object();
          arguments["task"] = text;
          ids.push_back((co_await call_delegation_tool(state, "start_review_task", std::move(arguments)))["id"]);
        }
        const auto start = Clock::now();
        co_await stop_delegated_reviews(state, 10s);
        EXPECT_LT(Clock::now() - start, 3s);
        for (const std::string& id : ids) EXPECT_EQ(task_file(*state, id)["errorKind"], "interrupted") << id;
        Json late{{"task", "three"}};
        std::string refusal;
        try {
          co_await call_delegation_tool(state, "start_review_task", std::move(late));
        } catch (const std::exception& e) {
          refusal = e.what();
        }
        EXPECT_EQ(refusal, "Review is stopping");
      }(),
      30s);
}

}  // namespace
}  // namespace tarv::test
