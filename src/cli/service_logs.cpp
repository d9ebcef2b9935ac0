#include "cli/service_logs.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/signals.hpp"
#include "operations/systemd_unit.hpp"
#include "process/child_process.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

// A SIGTERM meant for this command would otherwise end it alone and leave
// journalctl following the journal on the terminal; journalctl gets it too,
// and its end is judged as after Ctrl-C.
boost::asio::awaitable<void> pass_terminations_to_journal(SignalListener& terminations, ChildProcess& journal) {
  for (;;) {
    journal.signal(co_await terminations.next());
  }
}

}  // namespace

boost::asio::awaitable<void> follow_service_logs(const std::filesystem::path& home) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Ctrl-C reaches journalctl directly (same process group); this program
  // keeps running so that it can tell how journalctl ended.
  SignalListener interrupts(executor, {SIGINT});
  SignalListener terminations(executor, {SIGTERM});
  SpawnRequest request;
  request.program = "journalctl";
  request.args = {"--user", "-u", service_unit_name(home), "-f"};
  request.env = systemctl_user_env();
  request.process_group = false;
  request.inherit_stdio = true;
  const char* const cannot_open = "Could not open the service logs. Tarv uses journalctl on Linux";
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::start(executor, request);
  } catch (...) {
    rethrow_with_context(cannot_open);
  }
  ExitStatus status;
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    status = std::get<0>(co_await (child->wait_exit() || pass_terminations_to_journal(terminations, *child)));
  } catch (...) {
    rethrow_with_context(cannot_open);
  }
  child->reap();
  if (!status.success()) throw Error("Could not read the service logs. Run tarv doctor to check the installation");
}

}  // namespace tarv
