/*
 * Turns a suspended coroutine's completion handler into an object that a wake-up, a cancellation
 * or the shutdown of its execution context can end, whichever takes the handler out first.
 * complete() posts the handler to its executor and does not run it inline. A registry for each
 * context tracks pending waiters weakly, so that shutdown can drop their handlers. WaitingState
 * adds the list of waiters; start_waiter() only creates one, and the caller puts it on the list
 * under the state's mutex.
 */
#include "async/waiter.hpp"

#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace asio = boost::asio;

namespace tarv::async_detail {
namespace {

// The posted completion. Destroyed without running, it runs `on_abandoned`.
// It carries the executor's outstanding work, so that the work ends on the
// runtime's own thread together with the completion: released by the
// completing thread after the post, it could reach a runtime that the
// resumed coroutine's owner has destroyed in the meantime.
class PostedCompletion {
 public:
  PostedCompletion(WaitHandler handler, boost::system::error_code ec, std::function<void()> on_abandoned,
                   asio::any_io_executor work)
      : handler_(std::move(handler)), ec_(ec), on_abandoned_(std::move(on_abandoned)), work_(std::move(work)) {}
  // A moved-from std::function may still hold its target, so the exchange empties the source
  // explicitly; otherwise the destructors of both objects could run the callback.
  PostedCompletion(PostedCompletion&& other) noexcept
      : handler_(std::move(other.handler_)),
        ec_(other.ec_),
        on_abandoned_(std::exchange(other.on_abandoned_, nullptr)),
        work_(std::move(other.work_)) {}
  PostedCompletion& operator=(PostedCompletion&&) = delete;
  ~PostedCompletion() {
    if (on_abandoned_) on_abandoned_();
  }

  void operator()() {
    // Cleared before the handler runs, so the destructor does not report a delivered completion as
    // abandoned, even when the handler throws.
    on_abandoned_ = nullptr;
    std::move(handler_)(ec_);
  }

 private:
  WaitHandler handler_;
  boost::system::error_code ec_;
  std::function<void()> on_abandoned_;
  asio::any_io_executor work_;
};

}  // namespace

// The pending waiters of one execution context.
struct Waiter::Registry {
  std::mutex mutex;
  bool shut_down = false;
  // Keyed by address so that a waiter can remove itself from its destructor, when its weak pointer
  // can no longer be locked.
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;

  void remove(const Waiter* waiter) {
    std::lock_guard lock(mutex);
    waiters.erase(waiter);
  }
};

namespace {

class WaiterRegistryService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit WaiterRegistryService(asio::execution_context& context)
      : service(context), registry_(std::make_shared<Waiter::Registry>()) {}
  const std::shared_ptr<Waiter::Registry>& registry() const { return registry_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> pending;
    {
      std::lock_guard lock(registry_->mutex);
      registry_->shut_down = true;
      for (auto& [raw, weak] : registry_->waiters) {
        if (auto waiter = weak.lock()) pending.push_back(std::move(waiter));
      }
      registry_->waiters.clear();
    }
    // Called without the registry's lock: dropping the last reference to a waiter runs its
    // destructor, which takes that same mutex in remove() and would deadlock.
    for (auto& waiter : pending) waiter->abandon();
  }

  std::shared_ptr<Waiter::Registry> registry_;
};

asio::execution_context::id WaiterRegistryService::id;

}  // namespace

Waiter::Waiter(WaitHandler handler, const asio::any_io_executor& executor, std::function<void()> on_cancelled)
    : registry_(asio::use_service<WaiterRegistryService>(asio::query(executor, asio::execution::context)).registry()),
      handler_(std::move(handler)),
      work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
      on_cancelled_(std::move(on_cancelled)) {}

// Does nothing when complete() or the shutdown has already removed the entry. The waiter shares
// ownership of the registry, so this also works after the service is gone.
Waiter::~Waiter() { registry_->remove(this); }

void Waiter::abandon() {
  WaitHandler handler;
  asio::any_io_executor work;
  std::function<void()> on_cancelled;
  {
    std::lock_guard lock(mutex_);
    handler.swap(handler_);
    work = std::move(work_);
    on_cancelled.swap(on_cancelled_);
  }
  // Destroyed here, outside the lock: the coroutine frames it owns unwind.
}

std::shared_ptr<Waiter> Waiter::start(WaitHandler handler, const asio::any_io_executor& executor,
                                      std::function<void()> on_cancelled) {
  // Must be read before the handler is moved into the waiter, as the slot is looked up through the
  // handler.
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto waiter = std::make_shared<Waiter>(std::move(handler), executor, std::move(on_cancelled));
  {
    std::lock_guard lock(waiter->registry_->mutex);
    if (!waiter->registry_->shut_down) waiter->registry_->waiters.emplace(waiter.get(), waiter);
  }
  if (slot.is_connected()) {
    // Held weakly, so that the slot does not keep a waiter alive once its list has let go of it.
    std::weak_ptr<Waiter> weak = waiter;
    slot.assign([weak](asio::cancellation_type_t type) {
      if (type == asio::cancellation_type::none) return;
      auto self = weak.lock();
      if (!self) return;
      std::function<void()> on_cancelled;
      {
        std::lock_guard lock(self->mutex_);
        // Copied before complete(), which clears the member. The copy runs only if the
        // cancellation won; after an ordinary wake-up complete() returns false and the callback is
        // skipped.
        on_cancelled = self->on_cancelled_;
      }
      if (self->complete(asio::error::operation_aborted) && on_cancelled) on_cancelled();
    });
  }
  return waiter;
}

bool Waiter::complete(boost::system::error_code ec, std::function<void()> on_abandoned) {
  WaitHandler handler;
  asio::any_io_executor work;
  {
    std::lock_guard lock(mutex_);
    // An empty handler marks a waiter that was already completed or abandoned. Since test and swap
    // share one lock, of two racing callers exactly one gets the handler and returns true.
    if (!handler_) return false;
    handler.swap(handler_);  // Asio 1.81's move assignment of this type recurses
    work = std::move(work_);
    on_cancelled_ = nullptr;
  }
  registry_->remove(this);
  // The queued completion keeps the runtime busy from here on; this thread
  // keeps no hold on it once the post returns.
  asio::any_io_executor target = asio::prefer(work, asio::execution::outstanding_work.untracked);
  asio::post(target, PostedCompletion(std::move(handler), ec, std::move(on_abandoned), std::move(work)));
  return true;
}

std::shared_ptr<Waiter> WaitingState::start_waiter(WaitHandler handler, const asio::any_io_executor& executor) {
  // Weak, because the state's list owns the waiters and each waiter owns this callback: a shared
  // pointer would close a cycle and keep them all alive.
  std::weak_ptr<WaitingState> weak = weak_from_this();
  // The callback needs the waiter's address to find it in the list, but the waiter exists only
  // after start() returns. This shared cell is filled in then; while it is null it matches no
  // listed waiter.
  auto self_ptr = std::make_shared<const Waiter*>(nullptr);
  auto waiter = Waiter::start(std::move(handler), executor, [weak, self_ptr] {
    if (auto state = weak.lock()) {
      std::lock_guard lock(state->mutex);
      state->waiters.remove_if([&](const auto& w) { return w.get() == *self_ptr; });
    }
  });
  *self_ptr = waiter.get();
  return waiter;
}

void WaitingState::close() {
  std::list<std::shared_ptr<Waiter>> pending;
  {
    std::lock_guard lock(mutex);
    // Set under the same lock that empties the list, so a wait that checks the flag under this
    // mutex before queueing cannot add a waiter that close() misses.
    closed = true;
    pending.swap(waiters);
  }
  for (auto& waiter : pending) waiter->complete(asio::error::operation_aborted);
}

}  // namespace tarv::async_detail
