#include "async/interrupt_watch.hpp"

#include <csignal>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;

namespace tarv {

using namespace boost::asio::experimental::awaitable_operators;

InterruptWatch::InterruptWatch(const asio::any_io_executor& executor, std::string message)
    : listener_(executor, {SIGINT, SIGTERM}), message_(std::move(message)) {}

void InterruptWatch::check() const {
  if (interrupted_) throw Error(message_);
}

// Never throws, so that the race always ends with its first branch.
asio::awaitable<bool> InterruptWatch::next_signal() {
  try {
    co_await listener_.next();
  } catch (...) {
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> InterruptWatch::signalled() {
  // A failing listener throws: it must not read as a signal.
  co_await listener_.next();
  interrupted_ = true;
  stop_.cancel();
}

asio::awaitable<void> InterruptWatch::race_erased(asio::awaitable<void> body) {
  check();
  const auto outcome = co_await (std::move(body) || next_signal());
  if (outcome.index() == 1) {
    interrupted_ = true;
    stop_.cancel();
    throw Error(message_);
  }
}

asio::awaitable<void> InterruptWatch::await_job(std::shared_ptr<BlockingJob> job, CompletionReceiver finished,
                                                bool abandonable) {
  asio::post(blocking_pool(), [job] { job->run(); });
  const auto outcome = co_await (finished.wait() || next_signal());
  if (outcome.index() == 0) co_return;
  interrupted_ = true;
  stop_.cancel();
  if (abandonable) co_return;
  // The job works in the caller's staging: it must have ended before that
  // is removed.
  co_await finished.wait();
}

}  // namespace tarv
