#include "cli/install_command.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/interrupt_watch.hpp"
#include "async/sleep.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "output/command_text.hpp"
#include "process/child_env.hpp"
#include "process/child_process.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/version.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How long setup has to end after the SIGTERM passed on to it.
constexpr auto kSetupStopGrace = std::chrono::seconds(10);

// One line of standard input without its line feed; end of input ends it.
std::string read_answer_line() {
  std::string line;
  char c = 0;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_last_os_error();
    }
    if (n == 0 || c == '\n') return line;
    line += c;
  }
}

// While the setup child shares the terminal, Ctrl-C and Ctrl-\ are its own:
// this process ignores them as system(3) does, and takes its dispositions
// back when the child has ended.
class TerminalSignalsIgnored {
 public:
  TerminalSignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &saved_int_);
    ::sigaction(SIGQUIT, &ignore, &saved_quit_);
  }
  ~TerminalSignalsIgnored() {
    ::sigaction(SIGINT, &saved_int_, nullptr);
    ::sigaction(SIGQUIT, &saved_quit_, nullptr);
  }
  TerminalSignalsIgnored(const TerminalSignalsIgnored&) = delete;
  TerminalSignalsIgnored& operator=(const TerminalSignalsIgnored&) = delete;

 private:
  struct sigaction saved_int_ {};
  struct sigaction saved_quit_ {};
};

boost::asio::awaitable<void> run_setup_child(const fs::path& executable, const fs::path& home,
                                             InterruptWatch& watch) {
  SpawnRequest request;
  request.program = executable.native();
  request.args = {"setup"};
  request.env = systemctl_user_env();
  set_home_env(request.env, home);
  request.process_group = false;
  request.inherit_stdio = true;

  ExitStatus status;
  {
    TerminalSignalsIgnored quiet;
    auto executor = co_await boost::asio::this_coro::executor;
    std::unique_ptr<ChildProcess> child = ChildProcess::start(executor, request);
    // A SIGTERM or SIGHUP meant for install is setup's too: each one is passed on as SIGTERM, and
    // setup's own ending awaited (killed after a grace period), so that no
    // setup is left behind on the terminal.
    std::optional<ExitStatus> ended;
    auto first = co_await (child->wait_exit() || watch.signalled());
    if (first.index() == 0) ended = std::get<0>(first);
    const auto deadline = std::chrono::steady_clock::now() + kSetupStopGrace;
    while (!ended) {
      child->signal(SIGTERM);
      auto next = co_await (child->wait_exit() || watch.next() || sleep_until(deadline));
      if (next.index() == 0) {
        ended = std::get<0>(next);
      } else if (next.index() == 2) {
        child->signal(SIGKILL);
        ended = co_await child->wait_exit();
      }
    }
    status = *ended;
    child->reap();
  }
  // Setup ran with the child environment only: the operator's shell, with
  // all of its variables, continues it.
  if (!status.success()) {
    throw Error(fmt::format("Tarv setup failed ({}). Run tarv setup to continue.", describe_exit_status(status)));
  }
}

}  // namespace

std::string shell_quote_path(const fs::path& path) {
  return "'" + escape_single_quotes(utf8_lossy(path.native())) + "'";
}

boost::asio::awaitable<void> run_install_command(fs::path home, bool no_setup) {
  if (::geteuid() == 0) throw Error("Run the Tarv installer as your normal user, without sudo");
  InterruptWatch watch(co_await boost::asio::this_coro::executor, "Installation interrupted");
  auto install = [&](const CancellationToken& stop) { return self_install(home, stop); };
  const fs::path installed = co_await watch.run_blocking(std::move(install));
  watch.check();

  const fs::path link = cli_bin_dir() / "tarv";
  write_stdout(fmt::format("\nTarv {} installed.\n  Command: {}\n", kVersion, utf8_lossy(link.native())));
  const fs::path bin_dir = cli_bin_dir();
  if (!search_path_holds(bin_dir)) {
    write_stdout(fmt::format("\nTo use the tarv command in this terminal, run:\n  export PATH='{}':\"$PATH\"\n",
                             escape_single_quotes(utf8_lossy(bin_dir.native()))));
  }

  const std::string command_word = shell_quote_path(link);
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) throw Error("HOME is not set");
  // Shown and handed to setup as spelt: setup names the service unit after it.
  const fs::path absolute_home = absolute_path(home_as_spelt(home));
  const fs::path default_home = absolute_path(fs::path(user_home) / ".local" / "share" / "tarv");
  const std::string home_prefix =
      absolute_home == default_home ? std::string() : fmt::format("TARV_HOME={} ", shell_quote_path(absolute_home));
  const std::string hint =
      fmt::format("\nNext, connect GitHub and choose your review settings:\n  {}{} setup", home_prefix, command_word);

  if (no_setup || ::isatty(STDIN_FILENO) != 1) {
    write_stdout(hint + "\n");
    co_return;
  }
  write_stdout("Start Tarv setup now? [Y/n]: ");
  // A read of the terminal cannot be stopped: a signal leaves it behind.
  auto read = [](const CancellationToken&) { return read_answer_line(); };
  const std::string answer = ascii_lower(trim_white_space(co_await watch.run_blocking(std::move(read), true)));
  if (answer.empty() || answer == "y" || answer == "yes") {
    co_await run_setup_child(installed, absolute_home, watch);
  } else {
    write_stdout(hint + "\n");
  }
}

}  // namespace tarv
