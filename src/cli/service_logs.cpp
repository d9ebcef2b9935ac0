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

// journalctl's standard error still reaches the terminal, and its tail tells
// whether the user manager was out of reach.
boost::asio::awaitable<void> echo_journal_errors(ChildProcess::Pipe pipe, std::string& tail) {
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await pipe.async_read_some(
        boost::asio::buffer(buffer), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return;  // the end of its output; its exit decides the command
    const std::string_view bytes(buffer, n);
    echo_to_own_stderr(bytes);
    tail += bytes;
    if (tail.size() > kJournalErrorsKept) tail.erase(0, tail.size() - kJournalErrorsKept);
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
  std::string journal_errors;
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ended = child->wait_exit() && echo_journal_errors(std::move(*child->stderr_pipe), journal_errors);
    status = std::get<0>(co_await (std::move(ended) || pass_terminations_to_journal(interrupts, *child)));
  } catch (...) {
    rethrow_with_context(cannot_open);
  }
  child->reap();
  if (!status.success()) {
    std::string message = "Could not read the service logs. Run tarv doctor to check the installation";
    if (names_unreachable_user_manager(journal_errors)) message = with_user_manager_hint(std::move(message));
    throw Error(std::move(message));
  }
}

}  // namespace tarv
