/*
 * Spawns a coroutine and records its end in a State shared by the handle and the completion
 * handler. Because the handler owns a share, the cancellation signal outlives a dropped handle
 * while the coroutine runs. Every end goes through State::finish(), which stores the result first
 * and then wakes the joiners.
 */
#include "async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "async/notify.hpp"

namespace asio = boost::asio;

namespace tarv {

struct Task::State {
  asio::cancellation_signal signal;
  bool finished = false;
  std::exception_ptr error;
  Notify ended;

  void finish(std::exception_ptr e) {
    finished = true;
    error = std::move(e);
    // Drops the cancellation handler that belonged to the ended coroutine, so a later emit has
    // nothing to call.
    signal.slot().clear();
    ended.notify_waiters();
  }
};

namespace {

// The task's completion. Destroyed without being called (its executor shut
// down), it still marks the task ended, so that nobody aborts a dead frame.
class Completion {
 public:
  explicit Completion(std::shared_ptr<Task::State> state) : state_(std::move(state)) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;
  ~Completion() {
    if (state_) state_->finish(nullptr);
  }

  void operator()(std::exception_ptr error) {
    // Moved out first, so that the destructor finds no state and does not finish the task a second
    // time.
    auto state = std::move(state_);
    state->finish(std::move(error));
  }

 private:
  std::shared_ptr<Task::State> state_;
};

asio::awaitable<void> join_state(std::shared_ptr<Task::State> state) {
  // Registered before the flag is read: a finish() that comes after this line still completes the
  // wait, even if that wait starts later.
  auto ended = state->ended.notified();
  if (!state->finished) co_await ended.wait();
}

}  // namespace

Task::Task(const asio::any_io_executor& executor, asio::awaitable<void> body) : state_(std::make_shared<State>()) {
  asio::co_spawn(executor, std::move(body), asio::bind_cancellation_slot(state_->signal.slot(), Completion(state_)));
}

void Task::abort() {
  if (state_ && !state_->finished) state_->signal.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Task::join() const { return join_state(state_); }

bool Task::finished() const { return state_->finished; }

std::exception_ptr Task::error() const { return state_->error; }

}  // namespace tarv
