/*
 * Drives the setup prompts through a pseudo-terminal and checks the answer or error, the text
 * shown and the state the terminal is left in. Where the input is known beforehand, a test types
 * it first and then calls run_prompt, which runs the coroutine to its end and collects the output.
 * Tests that must act while a prompt is waiting pass a label and a callback that fires once the
 * label is on screen. The last test works below the prompts and races plain steps against signals
 * sent to the test's own process.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <optional>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_support.hpp"
#include "setup/prompts.hpp"
#include "setup/setup_pty.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using test::Pty;
using test::run_async;

// Status flags such as O_NONBLOCK belong to the open file description, which other descriptors may
// share. Tests compare them before and after a prompt, because a change left behind would reach
// those other users of the terminal.
int flags(int fd) { return ::fcntl(fd, F_GETFL); }

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count: aa is found
  // twice in aaa.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Runs the prompt; meanwhile, once the output shows `label`, runs `when_shown`
// on the same runtime (the prompt is then waiting in its race).
template <class T>
struct Outcome {
  // Empty when the prompt threw, and then error holds the message. An empty answer is still a
  // value, so the two cases stay apart.
  std::optional<T> value;
  std::string error;
};

template <class T>
Outcome<T> run_prompt(Pty& pty, asio::awaitable<T> prompt, const std::string& label = "",
                                        std::function<void()> when_shown = {}) {
  asio::io_context io;
  bool shown = false;
  if (when_shown) {
    // Nothing runs until run_async drives io, and then the watcher and the prompt take turns on
    // it. The wait of 2 ms between polls hands control back; without it the prompt could never
    // print the label.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      asio::steady_timer timer(io);
      while (pty.read_output().find(label) == std::string::npos) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::use_awaitable);
      }
      shown = true;
      when_shown();
    }, asio::detached);
  }
  try {
    T value = run_async(io, std::move(prompt));
    pty.read_output();
    if (when_shown) {
      // A prompt that returned before its label was seen would skip the callback, and the test
      // would then prove nothing about the waiting state.
      EXPECT_TRUE(shown);
    }
    return {std::move(value), ""};
  } catch (const std::exception& e) {
    pty.read_output();
    return {std::nullopt, e.what()};
  }
}

const std::vector<PromptChoice> kRoles = {
    {"both", "service and worker"}, {"service", "connection service"}, {"worker", "reviews"}};

TEST(Prompts, LineShowsDefaultAndReturnsTrimmedAnswerOrDefault) {
  struct Case {
    std::string typed, default_text, result, error;
  };
  // A line of blanks counts as empty and gives the default. In the fourth row the first Ctrl-D
  // hands over the pending text and the second ends the input, so text without a line feed is
  // still an answer. Ctrl-D on an empty line is an error even though a default exists, and bytes
  // that are not UTF-8 are refused, not replaced.
  const std::vector<Case> cases = {
      {"  w-2 \n", "w-1", "w-2", ""},
      {"   \n", "w-1", "w-1", ""},
      {"\r\n", "", "", ""},
      {"ends without line feed\x04\x04", "", "ends without line feed", ""},
      {"\x04", "w-1", "", "Setup requires interactive input. Run tarv setup in a terminal."},
      {"\xff\xfe\n", "w-1", "", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    const int before = flags(pty.slave.get());
    pty.type(c.typed);
    auto result = run_prompt(pty, read_prompt_line("Worker ID from tarv pair", c.default_text, pty.streams()));
    if (c.error.empty()) {
      ASSERT_TRUE(result.value) << result.error;
      EXPECT_EQ(*result.value, c.result);
    } else {
      ASSERT_FALSE(result.value);
      EXPECT_EQ(result.error, c.error);
    }
    EXPECT_EQ(pty.output, c.default_text.empty() ? "Worker ID from tarv pair: "
                                                 : "Worker ID from tarv pair [" + c.default_text + "]: ");
    EXPECT_EQ(flags(pty.slave.get()), before);
  }
}

TEST(Prompts, EmptyFileAsInputIsNoTerminal) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  UniqueFd input(::open((dir / "empty").c_str(), O_RDONLY | O_CLOEXEC));
  Pty pty;
  const int before = flags(input.get());
  // A regular file at its end reads as closed input. The default both is not taken, since only an
  // empty line may select it.
  auto result = run_prompt(pty, read_prompt_line("Role", "both", {input.get(), pty.slave.get()}));
  ASSERT_FALSE(result.value);
  EXPECT_EQ(result.error, "Setup requires interactive input. Run tarv setup in a terminal.");
  EXPECT_EQ(flags(input.get()), before);
}

TEST(Prompts, ChoiceByNumberOrNameAsksAgainOtherwise) {
  struct Case {
    std::string typed, current, result;
    std::size_t retries;
  };
  // Numbers count from 1 in list order, so 2 is service. The third row is refused six times before
  // worker: a decimal, a negative, 0, 4 with only three choices, a lone plus and a number too
  // large for an integer. Names match in any case. Enter keeps the current choice, but with none
  // set it is refused and asked again.
  const std::vector<Case> cases = {
      {"  2 \n", "both", "service", 0},
      {"+1\n", "worker", "both", 0},
      {"1.0\n-1\n0\n4\n+\n99999999999999999999999\nworker\n", "both", "worker", 6},
      {"SERVICE\n", "both", "service", 0},
      {"\n", "both", "both", 0},
      {"\n3\n", "", "worker", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    pty.type(c.typed);
    auto result = run_prompt(pty, prompt_choice("Machine role", c.current, kRoles, pty.streams()));
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_EQ(*result.value, c.result);
    EXPECT_EQ(count(pty.output, "Choose one of the options above. Press Enter to keep " + c.current + ".\n"),
              c.retries);
    EXPECT_EQ(count(pty.output, "Machine role"), 1u);  // the list is not printed again
  }
}

TEST(Prompts, ChoiceListLayout) {
  Pty pty;
  pty.type("1\n");
  // Names are padded to 12 columns plus a space: tailscale has 9 letters and gets 4 spaces, while
  // cloudflare-named has 16 and keeps just the one. A description that is empty or equal to the
  // name is left out.
  const std::vector<PromptChoice> choices = {
      {"tailscale", "Tailscale funnel"}, {"cloudflare-named", "Named tunnel"}, {"manual", "manual"}, {"none", ""}};
  auto result = run_prompt(pty, prompt_choice("Public HTTPS", "none", choices, pty.streams()));
  ASSERT_TRUE(result.value) << result.error;
  EXPECT_EQ(pty.output,
            "\nPublic HTTPS\n"
            "  1. tailscale    Tailscale funnel\n"
            "  2. cloudflare-named Named tunnel\n"
            "  3. manual\n"
            "  4. none\n"
            "Choose a number or name [none]: ");
}

TEST(Prompts, YesNo) {
  struct Case {
    std::string typed;
    bool default_answer, result;
    std::size_t retries;
  };
  // Enter takes the default whichever way it points. Typing the hint itself, Y/N, is accepted
  // without a retry, whereas yep and nope are each refused, which makes two retries before y.
  const std::vector<Case> cases = {
      {"YES\n", false, true, 0}, {"y\n", false, true, 0},  {"No\n", true, false, 0},
      {"n\n", true, false, 0},   {"\n", true, true, 0},    {"\n", false, false, 0},
      {"Y/N\n", true, true, 0},  {"yep\nnope\ny\n", false, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Pty pty;
    pty.type(c.typed);
    auto result = run_prompt(pty, prompt_yes_no("Install cloudflared now?", c.default_answer, pty.streams()));
    ASSERT_TRUE(result.value) << result.error;
    EXPECT_EQ(*result.value, c.result);
    EXPECT_EQ(count(pty.output, "Enter yes or no.\n"), c.retries);
    EXPECT_EQ(pty.output.rfind(c.default_answer ? "Install cloudflared now? [Y/n]: " : "Install cloudflared now? [y/N]: ", 0),
              0u);
  }
}

TEST(Prompts, SecretIsNotEchoedAndEchoComesBack) {
  Pty pty(true);
  bool quiet_while_asked = false;
  // The secret is typed from the callback and not beforehand, because a terminal echoes input as
  // it arrives: text sent before echo is off would show up in the output.
  auto result = run_prompt(pty, read_secret_line("Worker token from tarv pair", pty.streams()),
                           "Worker token from tarv pair: ", [&] {
                             quiet_while_asked = !pty.echo_on();
                             pty.type("s3cret\n");
                           });
  ASSERT_TRUE(result.value) << result.error;
  EXPECT_EQ(*result.value, "s3cret");
  EXPECT_TRUE(quiet_while_asked);
  EXPECT_TRUE(pty.echo_on());
  // With echo off the typed line feed is not shown either, so the line break after the label has
  // to come from the prompt.
  EXPECT_EQ(pty.output, "Worker token from tarv pair: \n");
}

TEST(Prompts, InterruptEndsPromptAndRestoresTerminal) {
  for (const bool secret : {false, true}) {
    SCOPED_TRACE(secret);
    Pty pty(true);
    const int before = flags(pty.slave.get());
    auto prompt = secret ? read_secret_line("Token", pty.streams()) : read_prompt_line("Token", "", pty.streams());
    // The signal is sent only once the label is visible. Sent before the prompt handles it, SIGINT
    // would by default end the whole test process.
    auto result = run_prompt(pty, std::move(prompt), "Token: ", [] { ::kill(::getpid(), SIGINT); });
    ASSERT_FALSE(result.value);
    EXPECT_EQ(result.error, "Setup interrupted. Run tarv setup to continue.");
    EXPECT_EQ(flags(pty.slave.get()), before);
    EXPECT_TRUE(pty.echo_on());
    EXPECT_EQ(pty.output, secret ? "Token: \n" : "Token: ");
  }
}

asio::awaitable<void> sleep_a_minute() {
  // A minute is far longer than the ten seconds given to run_async, so a test using this step
  // finishes in time only if the race cuts it short.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> fail_at_once() {
  throw Error("step failed");
  // Never reached, but it makes the function a coroutine. Without it the throw would happen at the
  // call, before the race had begun.
  co_return;
}

// Turns the end of a race into text that can be compared. Only Error is caught; another exception
// type would leave this coroutine and reach the test.
asio::awaitable<std::string> race_outcome(SetupInterrupts& interrupts, asio::awaitable<void> step) {
  try {
    co_await interrupts.race(std::move(step));
  } catch (const Error& e) {
    co_return e.message();
  }
  co_return "done";
}

asio::awaitable<std::vector<std::string>> raced_steps() {
  // Has to exist before the signal is sent, since SIGTERM by default ends a process that does not
  // handle it.
  SetupInterrupts interrupts(co_await asio::this_coro::executor);
  std::vector<std::string> outcomes;
  outcomes.push_back(co_await race_outcome(interrupts, fail_at_once()));
  ::kill(::getpid(), SIGTERM);  // while no step runs
  outcomes.push_back(co_await race_outcome(interrupts, sleep_a_minute()));
  co_return outcomes;
}

asio::awaitable<void> ends_as_signal_arrives(int signal) { co_await test::end_as_signal_arrives(signal, 0); }

asio::awaitable<std::vector<std::string>> steps_around_a_signal_at_a_steps_end() {
  SetupInterrupts interrupts(co_await asio::this_coro::executor);
  std::vector<std::string> outcomes;
  // The outcome is done and not interrupted: a step that completed is not reported as cut short,
  // even with the signal arriving in the same turn.
  outcomes.push_back(co_await race_outcome(interrupts, ends_as_signal_arrives(SIGHUP)));
  outcomes.push_back(co_await race_outcome(interrupts, sleep_a_minute()));
  co_return outcomes;
}

// A signal that comes between two steps, or in the turn in which a step ends,
// is kept and ends the next step at once; a step's own failure passes through
// the race unchanged.
TEST(Prompts, SetupInterruptsKeepASignalForTheNextStep) {
  asio::io_context io;
  const std::string interrupted = "Setup interrupted. Run tarv setup to continue.";
  EXPECT_EQ(run_async(io, raced_steps(), std::chrono::seconds(10)),
            (std::vector<std::string>{"step failed", interrupted}));
  // Both runs create their own SetupInterrupts, so this result depends on SIGHUP and not on the
  // SIGTERM of the run before.
  EXPECT_EQ(run_async(io, steps_around_a_signal_at_a_steps_end(), std::chrono::seconds(10)),
            (std::vector<std::string>{"done", interrupted}));
}

}  // namespace
}  // namespace tarv
