/*
 * Spreads a cancellation down a tree of tokens: cancel() marks a state, wakes its waiters and then
 * cancels its children, never its parent. A child owns its parent while the parent knows its
 * children only weakly, so neither keeps the other alive in a cycle. Copies of a token share one
 * state, and once set, the cancelled mark stays.
 */
#include "async/cancellation_token.hpp"

#include <algorithm>
#include <mutex>
#include <vector>


#include "async/waiter.hpp"
#include "util/error.hpp"

namespace asio = boost::asio;

namespace tarv {

using async_detail::Waiter;
using async_detail::WaitHandler;

struct CancellationToken::State : async_detail::WaitingState {
  bool cancelled = false;
  std::shared_ptr<State> parent;  // keeps the parent's list of children alive
  std::vector<std::pair<const State*, std::weak_ptr<State>>> children;
  ~State() {
    if (!parent) return;
    std::lock_guard lock(parent->mutex);
    // Compares raw addresses because the weak pointer to this state has already expired here.
    std::erase_if(parent->children, [this](const auto& child) { return child.first == this; });
  }

  void cancel() {
    // Declared outside the locked block: if one of these is the last owner, ~State() takes this
    // state's mutex, which must be free by then.
    std::vector<std::shared_ptr<State>> live_children;
    std::list<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      cancelled = true;
      for (auto& [raw, weak] : children) {
        if (auto child = weak.lock()) live_children.push_back(std::move(child));
      }
      children.clear();
      woken.swap(waiters);
    }
    for (auto& waiter : woken) waiter->complete({});
    for (auto& child : live_children) child->cancel();
  }

  void wait(WaitHandler handler, const asio::any_io_executor& executor) {
    auto waiter = start_waiter(std::move(handler), executor);
    {
      std::lock_guard lock(mutex);
      // Checked and queued under one lock, so a cancel() cannot fall between the two and leave the
      // waiter asleep.
      if (!cancelled) {
        waiters.push_back(std::move(waiter));
        return;
      }
    }
    waiter->complete({});
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      state_->children.emplace_back(child.get(), child);
      return CancellationToken(std::move(child));
    }
  }
  // The parent was cancelled already, so the child starts out cancelled and is not listed. No lock
  // is needed, as nobody else has the child yet.
  child->cancelled = true;
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

void CancellationToken::check() const {
  if (is_cancelled()) throw Error("Interrupted");
}

namespace {
// A coroutine of its own so that the frame holds the state, not `this`.
asio::awaitable<void> wait_cancelled(std::shared_ptr<CancellationToken::State> state) {
  auto start = [state](WaitHandler handler, const asio::any_io_executor& executor) { state->wait(std::move(handler), executor); };
  co_await async_detail::wait_for(start);
}
}  // namespace

asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

}  // namespace tarv
