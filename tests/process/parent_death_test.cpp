// Children with a parent-death signal: started by a fork of their own, they
// must start exactly as spawned ones do, and the signal must follow the
// program, not the thread that happened to start them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "async_support.hpp"
#include "process/child_process.hpp"
#include "process/run_process.hpp"
#include "process_test_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_async;

RunOptions forked_options() {
  RunOptions options = test::sh_options();
  options.parent_death_signal = SIGKILL;
  return options;
}

// The run's error chain, or {"ok"} and its standard output.
std::vector<std::string> forked_run(const std::string& program, std::vector<std::string> args, RunOptions options,
                                    std::string* out = nullptr) {
  asio::io_context io;
  try {
    ProcessOutput output = run_async(io, run_process(program, std::move(args), std::move(options)));
    if (out) *out = output.stdout;
    return {"ok"};
  } catch (const std::exception& e) {
    return error_chain(e);
  }
}

TEST(ParentDeath, AForkedChildStartsAsASpawnedOne) {
  test::TempDir dir;
  // Executable, but no program the system can run.
  const fs::path not_a_program = dir / "not-a-program";
  test::write_file(not_a_program, "\x01\x02garbage");
  ::chmod(not_a_program.c_str(), 0755);
  auto elsewhere = forked_options();
  elsewhere.cwd = dir / "missing";
  auto with_input = forked_options();
  with_input.stdin = "typed";
  auto in_dir = forked_options();
  in_dir.cwd = dir.path();

  struct Case {
    std::string script;
    RunOptions options;
    std::vector<std::string> outcome;
    std::string out;
  };
  const std::string canonical = fs::canonical(dir.path()).string();
  for (const Case& c : std::vector<Case>{
           // Default dispositions (this program ignores SIGPIPE) and an empty
           // mask (the forking thread blocks everything).
           {"grep -E '^Sig(Ign|Blk)' /proc/self/status", forked_options(), {"ok"},
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
           // Nothing open but the three standard streams; a group of its own.
           {"ls /proc/self/fd", forked_options(), {"ok"}, "0\n1\n2\n3\n"},
           {"test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo leader", forked_options(), {"ok"}, "leader\n"},
           {"cat", with_input, {"ok"}, "typed"},
           {"pwd", in_dir, {"ok"}, canonical + "\n"},
           {"echo oops >&2; exit 3", forked_options(), {"sh exited exit status: 3: oops\n"}, ""},
           {"true", elsewhere, {"Cannot start sh", "No such file or directory"}, ""},
       }) {
    std::string out;
    EXPECT_EQ(forked_run("sh", {"-c", c.script}, c.options, &out), c.outcome) << c.script;
    EXPECT_EQ(out, c.out) << c.script;
  }
  EXPECT_EQ(forked_run(not_a_program.string(), {}, forked_options()),
            (std::vector<std::string>{"Cannot start " + not_a_program.string(), "Exec format error"}));
}

TEST(ParentDeath, AChildOutlivesTheThreadThatStartedIt) {
  asio::io_context io;
  SpawnRequest request;
  request.program = "sleep";
  request.args = {"60"};
  request.env = child_base_env();
  request.null_stdin = true;
  request.parent_death_signal = SIGKILL;
  std::unique_ptr<ChildProcess> child;
  pid_t thread_id = 0;
  std::thread starter([&] {
    thread_id = ::gettid();
    child = ChildProcess::start(io.get_executor(), request);
  });
  starter.join();
  ASSERT_TRUE(child);
  // Once the thread is gone from /proc, its exit has been dealt with entirely.
  const fs::path task = "/proc/self/task/" + std::to_string(thread_id);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(task) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(fs::exists(task));
  EXPECT_FALSE(test::process_gone(child->pid()));
  const pid_t pid = child->pid();
  child.reset();  // kills and reaps it
  EXPECT_TRUE(test::wait_until_gone(pid));
}

}  // namespace
}  // namespace tarv
