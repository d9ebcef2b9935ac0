// The program's signals. tarv ignores SIGPIPE (a write to a closed pipe or
// socket fails with EPIPE instead). SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 are
// caught through Asio: the first listener of a signal installs the handler,
// and the handler stays installed for the life of that io_context, so that a
// signal that arrives while nobody listens is dropped rather than fatal.
// Children get the default dispositions and an empty mask back (the runner).
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
template <typename Executor>
class basic_signal_set;
}

namespace tarv {

void ignore_sigpipe();

// Receives the given signals from its construction on; a signal that arrives
// between two next() calls is kept for the second.
class SignalListener {
 public:
  SignalListener(const boost::asio::any_io_executor& executor, const std::vector<int>& signals);
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // The number of the next signal. Honours per-operation cancellation.
  boost::asio::awaitable<int> next();

 private:
  std::unique_ptr<boost::asio::basic_signal_set<boost::asio::any_io_executor>> set_;
};

// The next of the given signals after the call, on the caller's executor.
boost::asio::awaitable<int> wait_for_signal(std::vector<int> signals);

}  // namespace tarv
