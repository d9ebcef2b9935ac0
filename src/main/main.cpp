// The executable's entry: one io_context run by the main thread carries the
// command line. A failure that reaches the top is reported here, and only
// here, with its chain of causes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/signals.hpp"
#include "cli/router.hpp"
#include "util/error.hpp"

namespace {

int exit_status = 0;

boost::asio::awaitable<void> async_main(std::vector<std::string> args) {
  try {
    exit_status = co_await tarv::run_cli(std::move(args));
  } catch (...) {
    std::fflush(stdout);
    std::string report = tarv::format_error_report(std::current_exception());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    // The report is final: no other task is waited for.
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  tarv::ignore_sigpipe();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }
  boost::asio::co_spawn(*runtime, async_main(std::move(args)), boost::asio::detached);
  runtime->run();
  return exit_status;
}
