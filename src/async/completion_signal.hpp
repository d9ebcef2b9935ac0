// A one-way completion signal: the sender marks its work finished once; any
// number of receivers (copies share the state) read or await that. A sender
// dropped without marking counts as finished too, so that a waiter never
// hangs on work that was cut short. Safe to use from any thread.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tarv {

class CompletionReceiver;

class CompletionSender {
 public:
  struct State;

  CompletionSender();
  CompletionSender(CompletionSender&& other) noexcept : state_(std::move(other.state_)) {}
  CompletionSender& operator=(CompletionSender&& other) noexcept;
  ~CompletionSender() { finish(); }

  // Marks the work finished and wakes every waiter; later calls do nothing.
  void finish();
  CompletionReceiver receiver() const;

 private:
  std::shared_ptr<State> state_;
};

class CompletionReceiver {
 public:
  bool finished() const;
  // Completes once the sender finished or was dropped (at once when it
  // already has). A cancelled wait ends with operation_aborted.
  boost::asio::awaitable<void> wait() const;

 private:
  friend class CompletionSender;
  explicit CompletionReceiver(std::shared_ptr<CompletionSender::State> state) : state_(std::move(state)) {}
  std::shared_ptr<CompletionSender::State> state_;
};

}  // namespace tarv
