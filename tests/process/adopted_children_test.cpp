// A child subreaper reaps the orphans it adopts, and only those: the exit
// status of a child it started stays its owner's.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "async_support.hpp"
#include "process/process_tree.hpp"
#include "process/run_process.hpp"
#include "process_test_support.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> shell_outcome(const std::string& script, std::string* out = nullptr) {
  asio::io_context io;
  try {
    ProcessOutput output = test::run_async(io, run_process("sh", {"-c", script}, test::sh_options()));
    if (out) *out = output.stdout;
    return {"ok"};
  } catch (const std::exception& e) {
    return error_chain(e);
  }
}

TEST(AdoptedChildren, ASubreaperReapsOrphansButNotItsOwnChildren) {
  become_child_subreaper();
  // Each shell leaves a sleeper in a session of its own (out of reach of the
  // group kill) and ends: the sleeper comes here.
  std::vector<pid_t> orphans;
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_EQ(shell_outcome("setsid sleep 0.5 & echo $!", &out), std::vector<std::string>{"ok"});
    orphans.push_back(std::stoi(out));
  }
  // Meanwhile the orphans end; the runs' own children keep their statuses.
  for (int round = 0; round < 10; ++round) {
    for (int status : {0, 3, 7}) {
      const std::vector<std::string> expected =
          status == 0 ? std::vector<std::string>{"ok"}
                      : std::vector<std::string>{"sh exited exit status: " + std::to_string(status) + ": "};
      EXPECT_EQ(shell_outcome("sleep 0.02; exit " + std::to_string(status)), expected);
    }
  }
  // An ended orphan is reaped: gone from /proc, not left a zombie.
  for (pid_t orphan : orphans) {
    const fs::path entry = "/proc/" + std::to_string(orphan);
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (fs::exists(entry) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(entry)) << "orphan " << orphan << (test::process_gone(orphan) ? " left a zombie" : " runs");
  }
}

}  // namespace
}  // namespace tarv
