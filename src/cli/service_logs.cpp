#include "cli/service_logs.hpp"

#include <csignal>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/interrupt_watch.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "process/child_process.hpp"
#include "process/run_process.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// A SIGTERM or SIGHUP meant for this command would otherwise end it alone and
// leave journalctl following the journal; journalctl gets it too, and its end
// is judged as after Ctrl-C. Ctrl-C reaches journalctl directly (same process
// group): this program keeps running so that it can tell how journalctl ended.
boost::asio::awaitable<void> pass_terminations_to_journal(InterruptWatch& interrupts, ChildProcess& journal) {
  for (;;) {
    const int signal = co_await interrupts.next();
    if (signal != SIGINT) journal.signal(signal);
  }
}

constexpr std::size_t kJournalErrorsKept = 65536;

// What journalctl says, and then waits for ever, where it finds no journal at
// all (no user manager, no journal files).
bool says_no_journal(std::string_view line) {
  return line.find("No journal files were found") != std::string_view::npos;
}

struct JournalErrors {
  std::string tail;     // for the check of the user manager
  std::string partial;  // an unfinished line
  bool no_journal = false;
};

// journalctl's standard error still reaches the terminal, line by line, and
// its tail tells whether the user manager was out of reach. Where no journal
// exists it is ended at once: following nothing would wait for ever.
boost::asio::awaitable<void> echo_journal_errors(ChildProcess::Pipe pipe, JournalErrors& errors,
                                                 ChildProcess& journal) {
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) {
      if (!errors.partial.empty() && !says_no_journal(errors.partial)) echo_to_own_stderr(errors.partial);
      co_return;  // the end of its output; its exit decides the command
    }
    const std::string_view bytes(buffer, n);
    errors.tail += bytes;
    if (errors.tail.size() > kJournalErrorsKept) errors.tail.erase(0, errors.tail.size() - kJournalErrorsKept);
    errors.partial += bytes;
    std::size_t end;
    while ((end = errors.partial.find('\n')) != std::string::npos) {
      const std::string_view line(errors.partial.data(), end + 1);
      if (says_no_journal(line)) {
        if (!errors.no_journal) journal.signal(SIGTERM);
        errors.no_journal = true;
      } else {
        echo_to_own_stderr(line);
      }
      errors.partial.erase(0, end + 1);
    }
    if (errors.partial.size() > kJournalErrorsKept) {
      echo_to_own_stderr(errors.partial);
      errors.partial.clear();
    }
  }
}

}  // namespace

boost::asio::awaitable<void> follow_service_logs(const std::filesystem::path& home) {
  const auto executor = co_await boost::asio::this_coro::executor;
  InterruptWatch interrupts(executor, "Service logs interrupted");
  SpawnRequest request;
  request.program = "journalctl";
  request.args = {"--user", "-u", service_unit_name(home), "-f"};
  request.env = systemctl_user_env();
  request.process_group = false;
  request.inherit_stdio = true;
  request.pipe_stderr = true;
  const char* const cannot_open = "Could not open the service logs. Tarv uses journalctl on Linux";
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, request);
  } catch (...) {
    rethrow_with_context(cannot_open);
  }
  ExitStatus status;
  JournalErrors journal_errors;
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = child->wait_exit() && echo_journal_errors(std::move(*child->stderr_pipe), journal_errors, *child);
    status = std::get<0>(co_await (std::move(ended) || pass_terminations_to_journal(interrupts, *child)));
  } catch (...) {
    rethrow_with_context(cannot_open);
  }
  child->reap();
  if (journal_errors.no_journal) {
    throw Error("No journal of Tarv can be read here. Where Tarv runs with tarv run, its logs are in that terminal");
  }
  if (!status.success()) {
    std::string message = "Could not read the service logs. Run tarv doctor to check the installation";
    if (names_unreachable_user_manager(journal_errors.tail)) message = with_user_manager_hint(std::move(message));
    throw Error(std::move(message));
  }
}

}  // namespace tarv
