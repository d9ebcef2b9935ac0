/*
 * Runs real programs, mostly short shell scripts, and checks what the caller gets back: captured
 * output, lines handed to a callback, or a chain of error texts. Most tests go through sh() and
 * outcome_of(), which turn a run into a list of strings, so that one comparison covers success and
 * failure alike. The later tests collect process ids from the child's own output and look them up
 * afterwards, because a run that ends, is cancelled or is destroyed must not leave processes of
 * its group behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/notify.hpp"
#include "async_support.hpp"
#include "process/run_process.hpp"
#include "process_test_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_async;
using test::sh_options;

// The run's error chain, or {"ok"}.
std::vector<std::string> outcome_of(const std::string& program, std::vector<std::string> args, RunOptions options,
                                    ProcessOutput* output = nullptr) {
  asio::io_context io;
  try {
    auto result = run_async(io, run_process(program, std::move(args), std::move(options)));
    // Filled only on success: after a failed run the caller's object still holds what an earlier
    // run put there.
    if (output) *output = result;
    return {"ok"};
  } catch (const std::exception& e) {
    return error_chain(e);
  }
}

std::vector<std::string> sh(const std::string& script, RunOptions options = sh_options(),
                            ProcessOutput* output = nullptr) {
  return outcome_of("sh", {"-c", script}, std::move(options), output);
}

TEST(RunProcess, SuccessAndFailureTexts) {
  ProcessOutput out;
  EXPECT_EQ(outcome_of("true", {}, sh_options(), &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");

  struct Case {
    std::string script;
    std::string error;
  };
  // A failed run's text is the program, its exit status and then whatever it wrote to stderr, so a
  // silent failure ends in ": " with nothing after it.
  for (const auto& c : {Case{"exit 1", "sh exited exit status: 1: "},
                        Case{"echo oops >&2; exit 3", "sh exited exit status: 3: oops\n"},
                        Case{"kill -9 $$", "sh exited signal: 9 (SIGKILL): "},
                        Case{"kill -TERM $$", "sh exited signal: 15 (SIGTERM): "}}) {
    EXPECT_EQ(sh(c.script), std::vector<std::string>{c.error}) << c.script;
  }
  EXPECT_EQ(outcome_of("false", {}, sh_options()), std::vector<std::string>{"false exited exit status: 1: "});

  // Output is decoded with replacement; arguments pass unchanged.
  EXPECT_EQ(outcome_of("printf", {"%s|%s\\377", "a b", "$HOME"}, sh_options(), &out), std::vector<std::string>{"ok"});
  // printf turns \377 into the byte 0xFF, which is never valid UTF-8 and comes back as U+FFFD, the
  // bytes EF BF BD. $HOME stays as it is because no shell sees it.
  EXPECT_EQ(out.stdout, "a b|$HOME\xEF\xBF\xBD");
}

TEST(RunProcess, StderrKeepsItsLast64KiB) {
  std::string expected;
  // The numbers and their newlines come to 108894 bytes, so the first 43358 must be dropped and
  // the cut may fall inside a number.
  for (int i = 1; i <= 20000; ++i) expected += std::to_string(i) + "\n";
  auto chain = sh("seq 1 20000 >&2; exit 1");
  ASSERT_EQ(chain.size(), 1u);
  const std::string prefix = "sh exited exit status: 1: ";
  ASSERT_EQ(chain[0].size(), prefix.size() + 65536);
  EXPECT_EQ(chain[0].substr(prefix.size()), expected.substr(expected.size() - 65536));
}

TEST(RunProcess, OutputLimitCountsBothStreams) {
  auto options = sh_options();
  options.max_output = 10;
  ProcessOutput out;
  // Five bytes on each stream make exactly 10, which is still allowed; the eleventh byte in the
  // next run is one too many.
  EXPECT_EQ(sh("printf 01234; printf 56789 >&2", options, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "01234");
  EXPECT_EQ(out.stderr, "56789");
  EXPECT_EQ(sh("printf 01234; printf 56789X >&2", options), std::vector<std::string>{"Process output limit exceeded"});

  // Not captured and no callback: any amount, nothing kept.
  options.capture_stdout = false;
  // The limit is still 10 and seq writes over half a million bytes, so discarded output must not
  // count towards it.
  EXPECT_EQ(sh("seq 1 100000", options, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "");
}

TEST(RunProcess, LineCallbackSplitsAndLimitsLines) {
  struct Case {
    std::string script;
    std::size_t max_output;
    std::vector<std::string> lines;
    std::vector<std::string> outcome;
  };
  const std::vector<std::string> ok{"ok"};
  const std::vector<std::string> too_long{"Process output line limit exceeded"};
  // The limit holds for one line without its newline: ten digits pass, an eleventh byte fails.
  // Only "\n" splits, so "\r" stays in the line, and a last line without a newline is still
  // delivered. Lines before a bad one reach the callback. In the last case \342\202 starts a
  // three-byte character that never ends; "a" is at index 0, so the error names index 1.
  for (const auto& c : {
           Case{"printf 'a\\nb'", 100, {"a", "b"}, ok},
           Case{"printf 'a\\r\\n\\n\\nb\\n'", 100, {"a\r", "", "", "b"}, ok},
           Case{"printf '0123456789\\n'", 10, {"0123456789"}, ok},
           Case{"printf '0123456789'", 10, {"0123456789"}, ok},
           Case{"printf '0123456789A\\n'", 10, {}, too_long},
           Case{"printf 'ab\\n0123456789A'; sleep 5", 10, {"ab"}, too_long},  // before the line ends
           Case{"printf 'ok\\n\\377\\n'", 100, {"ok"},
                {"Invalid UTF-8 process event", "invalid utf-8 sequence of 1 bytes from index 0"}},
           Case{"printf 'a\\342\\202'", 100, {}, {"incomplete utf-8 byte sequence from index 1"}},
       }) {
    std::vector<std::string> lines;
    auto options = sh_options();
    options.max_output = c.max_output;
    options.capture_stdout = false;
    options.line_callback = [&lines](std::string line) -> asio::awaitable<void> {
      lines.push_back(std::move(line));
      co_return;
    };
    EXPECT_EQ(sh(c.script, options), c.outcome) << c.script;
    EXPECT_EQ(lines, c.lines) << c.script;
  }

  // Without a callback the same bytes are only captured, with replacement.
  ProcessOutput out;
  EXPECT_EQ(sh("printf '\\377\\n'", sh_options(), &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "\xEF\xBF\xBD\n");
}

TEST(RunProcess, CallbackErrorEndsTheRunUnchanged) {
  auto options = sh_options();
  options.line_callback = [](std::string line) -> asio::awaitable<void> {
    if (line == "2") throw Error("bad event", std::make_exception_ptr(Error("detail")));
    co_return;
  };
  // The sleep is longer than the 20 s deadline of sh_options(), so a run that did not stop on the
  // callback's error would report a timeout instead.
  EXPECT_EQ(sh("seq 1 5; sleep 30", options), (std::vector<std::string>{"bad event", "detail"}));
}

// Names the kernel function in which the process sleeps; the text is empty when the file cannot be
// read.
std::string wchan_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(RunProcess, CallbackHoldsBackTheChild) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> lines;
    Notify release;
    bool child_blocked = false;
    auto options = sh_options();
    options.capture_stdout = false;
    options.line_callback = [&](std::string line) -> asio::awaitable<void> {
      // Only the first call waits: lines stays empty until that call has finished and stored its
      // line.
      if (lines.empty()) {
        // The first line is the shell's id: wait until it is stuck writing into a full pipe.
        pid_t pid = std::stoi(line);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!child_blocked && std::chrono::steady_clock::now() < deadline) {
          child_blocked = wchan_of(pid).find("pipe_write") != std::string::npos;
          // Waiting on a timer instead of sleeping lets the io_context go on with the run, so the
          // child is stuck because the callback is slow and not because the whole loop stands
          // still.
          asio::steady_timer timer(executor, 5ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }
      lines.push_back(std::move(line));
    };
    const std::string script =
        "echo $$; pad=$(printf '%0190d' 0); i=0; while [ $i -lt 6000 ]; do echo line-$i-$pad; i=$((i+1)); done";
    std::vector<std::string> args{"-c", script};
    co_await run_process("sh", args, options);
    EXPECT_TRUE(child_blocked);
    // About 1.2 MB: far more than the pipe, the channel and the readers hold.
    const std::string pad(190, '0');
    // One line with the shell's id and 6000 from the loop. The id is lines[0], so line-0 is found
    // at index 1, and the size check keeps the lookups below in range.
    EXPECT_EQ(lines.size(), 6001u);
    if (lines.size() == 6001u) {
      EXPECT_EQ(lines[1], "line-0-" + pad);
      EXPECT_EQ(lines.back(), "line-5999-" + pad);
    }
  }(), 60s);
}

TEST(RunProcess, StandardInput) {
  auto options = sh_options();
  // The length is given because a plain literal would end at the NUL: 11 bytes up to "world", then
  // the NUL and "!" make 13.
  options.stdin = std::string("hello\nworld\0!", 13);
  ProcessOutput out;
  EXPECT_EQ(outcome_of("cat", {}, options, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, std::string("hello\nworld\0!", 13));

  // No bytes: end of input at once. A child that never reads: the write fails quietly.
  EXPECT_EQ(outcome_of("cat", {}, sh_options(), &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "");
  // 1 MiB is more than a pipe holds by default, so the write is still unfinished when the shell
  // closes its end.
  options.stdin = std::string(1 << 20, 'x');
  EXPECT_EQ(sh("exec 0<&-; echo done", options, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "done\n");
}

TEST(RunProcess, DeadlineInterruptsThenKills) {
  test::TempDir dir;
  auto log = dir / "signals";
  auto options = sh_options();
  options.timeout = 200ms;
  options.kill_grace = 400ms;
  // The shell survives SIGINT (its trap logs it) and would run for a minute.
  const auto start = std::chrono::steady_clock::now();
  auto chain = sh("trap 'echo int >> \"" + log.string() + "\"' INT; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
                  options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(chain, std::vector<std::string>{"sh timed out"});
  // SIGINT is due after 200 ms and the kill 400 ms later, so a shell that survives the interrupt
  // cannot end the run before 600 ms.
  EXPECT_GE(elapsed, 600ms);
  EXPECT_LT(elapsed, 10s);
  // Only the first entry is compared, so further interrupts in the log do no harm.
  EXPECT_EQ(test::read_file(log).substr(0, 4), "int\n");

  // A child that ends on SIGINT ends the run at once.
  options.kill_grace = 20s;
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(sh("sleep 60", options), std::vector<std::string>{"sh timed out"});
  // Well below the 20 s grace: the run must notice the child's end and not sit the grace out.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 10s);
}

TEST(RunProcess, CallbackStepCutByTheDeadlineIsFinished) {
  for (bool step_fails : {false, true}) {
    bool finished = false;
    auto options = sh_options();
    options.timeout = 100ms;
    options.line_callback = [&finished, step_fails](std::string) -> asio::awaitable<void> {
      // The deadline of 100 ms falls in the middle of this 400 ms step, yet the step must run to
      // its end before the run returns.
      asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
      co_await timer.async_wait(asio::use_awaitable);
      finished = true;
      if (step_fails) throw Error("step failed");
    };
    auto chain = sh("echo one; sleep 60", options);
    EXPECT_TRUE(finished);
    if (step_fails) {
      // An error from the step that was still finishing takes the place of the timeout and is
      // wrapped, unlike a callback error during a normal run, which passes through unchanged.
      EXPECT_EQ(chain, (std::vector<std::string>{"Accepted process event callback failed during shutdown", "step failed"}));
    } else {
      EXPECT_EQ(chain, std::vector<std::string>{"sh timed out"});
    }
  }
}

TEST(RunProcess, CancellationAndStartFailures) {
  test::TempDir dir;
  auto marker = dir / "started";
  auto options = sh_options();
  options.cancel.cancel();
  EXPECT_EQ(sh("touch '" + marker.string() + "'", options), std::vector<std::string>{"Interrupted"});
  // The missing file shows that the shell never ran, not just that its result was thrown away.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // Cancelled while the child runs.
  asio::io_context io;
  CancellationToken token;
  auto running = sh_options();
  // The options and the callback each hold a copy of the token; cancelling one copy must be seen
  // through the others.
  running.cancel = token;
  running.line_callback = [token](std::string) -> asio::awaitable<void> {
    token.cancel();
    co_return;
  };
  EXPECT_EQ(sh("echo go; sleep 60", running), std::vector<std::string>{"Interrupted"});

  EXPECT_EQ(outcome_of("tarv-no-such-program", {}, sh_options()),
            (std::vector<std::string>{"Cannot start tarv-no-such-program", "No such file or directory"}));
  auto elsewhere = sh_options();
  elsewhere.cwd = dir / "missing";
  // A missing working directory gives the same two texts as a missing program: the error names the
  // program, not the directory.
  EXPECT_EQ(sh("true", elsewhere), (std::vector<std::string>{"Cannot start sh", "No such file or directory"}));
  elsewhere.cwd = dir.path();
  ProcessOutput out;
  EXPECT_EQ(outcome_of("pwd", {}, elsewhere, &out), std::vector<std::string>{"ok"});
  // `pwd` prints the path with symbolic links resolved, so the expected path has to be resolved
  // too.
  EXPECT_EQ(out.stdout, std::filesystem::canonical(dir.path()).string() + "\n");

  // A NUL would cut an argument or a variable short: nothing is started.
  const std::vector<std::string> refused = {"Cannot start sh", "Invalid argument"};
  // Cut at the NUL, this would still be a complete touch command and would create the marker, so
  // the check at the end would catch it.
  EXPECT_EQ(sh("touch '" + marker.string() + std::string("'\0x", 3), sh_options()), refused);
  auto nul_env = sh_options();
  nul_env.env->emplace("TARV_TEST", std::string("a\0b", 3));
  EXPECT_EQ(sh("touch '" + marker.string() + "'", nul_env), refused);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunProcess, InheritedStdioHasNoPipes) {
  auto options = sh_options();
  options.inherit_stdio = true;
  options.process_group = false;
  options.stdin = "ignored";
  bool called = false;
  options.line_callback = [&called](std::string) -> asio::awaitable<void> {
    called = true;
    co_return;
  };
  ProcessOutput out;
  EXPECT_EQ(sh("exit 0", options, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
  EXPECT_FALSE(called);
  options.timeout = 100ms;
  // Without pipes or a group of its own, the child is still subject to the deadline.
  EXPECT_EQ(outcome_of("sleep", {"60"}, options), std::vector<std::string>{"sleep timed out"});
}

// The ids printed by `echo $$ $!` (the shell and its background child).
std::pair<pid_t, pid_t> two_ids(const std::string& line) {
  // For "12 34" the space is at index 2, which gives 12 and 34. Text that does not start with a
  // number makes stoi throw.
  auto space = line.find(' ');
  return {std::stoi(line.substr(0, space)), std::stoi(line.substr(space + 1))};
}

TEST(RunProcess, NoDescendantOutlivesTheRun) {
  // The shell exits at once; its background child holds standard output.
  std::pair<pid_t, pid_t> ids;
  auto options = sh_options();
  options.line_callback = [&ids](std::string line) -> asio::awaitable<void> {
    ids = two_ids(line);
    co_return;
  };
  const auto start = std::chrono::steady_clock::now();
  // The background sleep keeps the pipe open for a minute, so the run may not wait for end of
  // input once the shell is gone; it has to end the rest of the group.
  EXPECT_EQ(sh("sleep 60 & echo $$ $!", options), std::vector<std::string>{"ok"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(test::wait_until_gone(ids.first));
  EXPECT_TRUE(test::wait_until_gone(ids.second));

  // Without a group of its own, the run waits for the descendant to close the pipe.
  auto plain = sh_options();
  plain.process_group = false;
  ProcessOutput out;
  // "late" is written about 0.3 s after the shell has ended, so it is captured only if the run
  // goes on reading until the pipe closes.
  EXPECT_EQ(sh("(sleep 0.3; echo late) & echo early", plain, &out), std::vector<std::string>{"ok"});
  EXPECT_EQ(out.stdout, "early\nlate\n");
}

TEST(RunProcess, StoppedRunStopsWhatItsChildStartedInOtherGroups) {
  // A sleeper in a session of its own, out of reach of the group kill; the
  // shell dies of the interrupt and leaves it to init.
  const std::string script = "echo $$; setsid sh -c 'echo $$; exec sleep 60' & wait";
  for (const bool followed : {true, false}) {
    SCOPED_TRACE(followed);
    CancellationToken token;
    std::pair<pid_t, pid_t> ids{0, 0};
    auto options = sh_options();
    options.cancel = token;
    if (followed) options.tree_grace = 500ms;
    // The second line comes from the sleeper once it is in its own session.
    options.line_callback = [&ids, token](std::string line) -> asio::awaitable<void> {
      // An id of 0 means that no line has come yet. The first line is the shell's id and the
      // second the sleeper's; `exec` keeps the process id, so the number printed by the inner
      // shell is that of the sleep.
      if (ids.first == 0) {
        ids.first = std::stoi(line);
      } else {
        ids.second = std::stoi(line);
        // Cancelling only now makes sure that the sleeper has already left the group when the stop
        // begins.
        token.cancel();
      }
      co_return;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh(script, options), std::vector<std::string>{"Interrupted"});
    const auto took = std::chrono::steady_clock::now() - start;
    // Checked without waiting: the shell must be gone by the time the run returns.
    EXPECT_TRUE(test::process_gone(ids.first));
    if (followed) {
      EXPECT_GE(took, 500ms);
      EXPECT_LT(took, 4s);
      EXPECT_TRUE(test::process_gone(ids.second));
    } else {
      // Without tree_grace the sleeper outlives the run, so the test has to kill it itself.
      EXPECT_FALSE(test::process_gone(ids.second));
      ::kill(ids.second, SIGKILL);
    }
  }
}

TEST(RunProcess, AbandonedRunLeavesNoProcess) {
  const std::string script = "sleep 60 & echo $$ $!; sleep 60";
  std::vector<std::string> args{"-c", script};

  // Cancelled: the run loses an `||` race once the ids are known.
  {
    asio::io_context io;
    std::pair<pid_t, pid_t> ids;
    run_async(io, [&]() -> asio::awaitable<void> {
      Notify seen;
      auto options = sh_options();
      options.line_callback = [&](std::string line) -> asio::awaitable<void> {
        ids = two_ids(line);
        seen.notify_one();
        co_return;
      };
      // Calling run_process only creates the awaitable; the child is started when the race below
      // awaits it.
      auto run = run_process("sh", args, options);
      // `||` cancels the loser and waits for it to finish. Index 1 is the right-hand side, so the
      // notification won and the run was cancelled.
      auto winner = co_await (std::move(run) || seen.wait());
      EXPECT_EQ(winner.index(), 1u);
    }());
    EXPECT_TRUE(test::wait_until_gone(ids.first));
    EXPECT_TRUE(test::wait_until_gone(ids.second));
  }

  // Destroyed: the runtime ends while the run is suspended in its race.
  std::pair<pid_t, pid_t> ids;
  {
    asio::io_context io;
    bool seen = false;
    auto options = sh_options();
    options.line_callback = [&](std::string line) -> asio::awaitable<void> {
      ids = two_ids(line);
      seen = true;
      co_return;
    };
    // Nobody waits for this run, and its result is ignored; it advances only while the loop below
    // turns the io_context.
    asio::co_spawn(io, run_process("sh", args, options), [](std::exception_ptr, ProcessOutput) {});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!seen && std::chrono::steady_clock::now() < deadline) io.run_one_for(100ms);
    ASSERT_TRUE(seen);
  }
  // Destroying the io_context destroyed the suspended coroutine. No event loop runs after that, so
  // the group must have been killed by destructors alone.
  EXPECT_TRUE(test::wait_until_gone(ids.first));
  EXPECT_TRUE(test::wait_until_gone(ids.second));
}

}  // namespace
}  // namespace tarv
