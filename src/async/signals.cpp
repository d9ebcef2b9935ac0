#include "async/signals.hpp"

#include <csignal>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace tarv {
namespace {

// Holds one never-waited signal set per io_context, so that Asio keeps the
// handlers installed between listeners (it restores the default disposition
// when the last set of a signal goes away).
class SignalAnchor : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit SignalAnchor(asio::execution_context& context) : service(context) {}

  void keep(const asio::any_io_executor& executor, int signal) {
    std::lock_guard lock(mutex_);
    if (!set_) set_ = std::make_unique<asio::signal_set>(executor);
    set_->add(signal);
  }

 private:
  // The set must go before the signal service that it uses is destroyed.
  void shutdown() override {
    std::lock_guard lock(mutex_);
    set_.reset();
  }

  std::mutex mutex_;
  std::unique_ptr<asio::signal_set> set_;
};

asio::execution_context::id SignalAnchor::id;

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

SignalListener::SignalListener(const asio::any_io_executor& executor, const std::vector<int>& signals)
    : set_(std::make_unique<asio::signal_set>(executor)) {
  auto& anchor = asio::use_service<SignalAnchor>(asio::query(executor, asio::execution::context));
  for (int signal : signals) {
    anchor.keep(executor, signal);
    set_->add(signal);
  }
}

SignalListener::~SignalListener() = default;

asio::awaitable<int> SignalListener::next() { return set_->async_wait(asio::use_awaitable); }

asio::awaitable<int> wait_for_signal(std::vector<int> signals) {
  SignalListener listener(co_await asio::this_coro::executor, signals);
  co_return co_await listener.next();
}

}  // namespace tarv
