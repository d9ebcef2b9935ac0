// A hierarchical, idempotent cancellation token. Copies share one state;
// child_token() makes a token that is cancelled with its parent (and can be
// cancelled alone). Safe to use from any thread.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarv {

class CancellationToken {
 public:
  CancellationToken();  // a new root token

  // A new token cancelled whenever this one is; cancelling it leaves this one alone.
  CancellationToken child_token() const;

  // Cancels this token and all its children. Repeated calls do nothing.
  void cancel() const;
  bool is_cancelled() const;
  // A stop point of blocking work: throws Error("Interrupted") once cancelled.
  void check() const;

  // Completes once the token is cancelled (at once when it already is). A
  // cancelled await (a lost `a || b` race) ends with operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace tarv
