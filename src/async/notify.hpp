// Notify: a task wakes other tasks. Two kinds of wake-up share one object:
// notify_one() wakes one waiter or, when nobody waits, stores a single permit
// that the next wait consumes; notify_waiters() wakes every waiter registered
// at that moment and stores nothing. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tarv {

class Notify {
 public:
  struct State;

  // Interest registered by notified(): a notify_waiters() after its creation
  // completes its wait even if the wait starts later.
  class Notified {
   public:
    // Completes on a notify_waiters() since notified(), on a stored permit
    // (consumed) or on a later wake-up. A cancelled wait ends with
    // operation_aborted.
    boost::asio::awaitable<void> wait() const;

   private:
    friend class Notify;
    Notified(std::shared_ptr<State> state, std::uint64_t epoch) : state_(std::move(state)), epoch_(epoch) {}
    std::shared_ptr<State> state_;
    std::uint64_t epoch_;
  };

  Notify();
  ~Notify();  // pending waits end with operation_aborted
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();

  Notified notified();
  // notified().wait() in one step.
  boost::asio::awaitable<void> wait() { return notified().wait(); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarv
