#include "async/interrupt_watch.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;

namespace tarv {

using namespace boost::asio::experimental::awaitable_operators;

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor, std::string message)
    : listener_(executor, {SIGINT, SIGTERM, SIGHUP}), message_(std::move(message)) {}

void InterruptWatch::check() const {
  if (interrupted_) throw Error(message_);
}

void InterruptWatch::record() {
  interrupted_ = true;
  stop_.cancel();
}

asio::awaitable<int> InterruptWatch::next() {
  const int signal = co_await listener_.next();
  // Nothing between the take and the record: a race that drops this
  // coroutine now still finds the signal.
  record();
  co_return signal;
}

// Never throws, so that the race always ends with its first branch.
asio::awaitable<bool> InterruptWatch::next_signal() {
  try {
    co_await next();
  } catch (...) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> InterruptWatch::signalled() {
  if (interrupted_) co_return;
  co_await next();
}

asio::awaitable<void> InterruptWatch::race_erased(asio::awaitable<void> body) {
  check();
  const auto outcome = co_await (std::move(body) || next_signal());
  if (outcome.index() == 0) co_return;  // a signal of the same turn is recorded for the next step
  record();  // also when the listener failed
  throw Error(message_);
}

asio::awaitable<bool> InterruptWatch::await_job(std::shared_ptr<BlockingJob> job, CompletionReceiver finished,
                                                bool abandonable) {
  asio::post(blocking_pool(), [job] { job->run(); });
  const auto outcome = co_await (finished.wait() || next_signal());
  if (outcome.index() == 0) co_return true;
  record();
  if (abandonable) co_return false;
  // The job works in the caller's staging: it must have ended before that
  // is removed.
  co_await finished.wait();
  co_return true;
}

}  // namespace tarv
