#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_mutex.hpp"
#include "async/blocking_pool.hpp"
#include "async/cancellation_token.hpp"
#include "async/completion_signal.hpp"
#include "async/give_way.hpp"
#include "async/interrupt_watch.hpp"
#include "async/notify.hpp"
#include "async/semaphore.hpp"
#include "async/signals.hpp"
#include "async/task.hpp"
#include "async_support.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::run_async;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// True when `op` finished before a 50 ms timer (the timer's branch is then cancelled).
asio::awaitable<bool> finishes_first(asio::awaitable<void> op) {
  auto winner = co_await (std::move(op) || sleep_for(50ms));
  co_return winner.index() == 0;
}

TEST(CancellationToken, CancelsChildrenButNotParents) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  child.cancel();
  child.cancel();  // idempotent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  CancellationToken copy = root;  // copies share the state
  copy.cancel();
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // born cancelled
}

TEST(CancellationToken, CancelledRacedWithOr) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    CancellationToken root;
    auto child = root.child_token();
    // Losing the race many times leaves nothing behind that would hang or wake later.
    for (int i = 0; i < 20; ++i) {
      auto winner = co_await (child.cancelled() || sleep_for(1ms));
      EXPECT_EQ(winner.index(), 1u);
    }
    // A waiter registered before the cancel, woken through the parent.
    auto canceller = [root]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      root.cancel();
    };
    auto winner = co_await (child.cancelled() || (canceller() && sleep_for(10s)));
    EXPECT_EQ(winner.index(), 0u);
    // Already cancelled: completes at once.
    EXPECT_TRUE(co_await finishes_first(child.cancelled()));
  }());
}

TEST(CancellationToken, CancelFromAnotherThreadWakesTheRuntime) {
  asio::io_context io;
  CancellationToken token;
  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // The pending wait alone keeps the io_context running.
  run_async(io, token.cancelled());
  other.join();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Notify, NotifyOneStoresOnePermit) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // still one permit
    EXPECT_TRUE(co_await finishes_first(notify.wait()));
    EXPECT_FALSE(co_await finishes_first(notify.wait()));
    // A waiter that lost its race is skipped: the wake-up reaches the next one.
    EXPECT_FALSE(co_await finishes_first(notify.wait()));
    auto waker = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      notify.notify_one();
    };
    auto winner = co_await (notify.wait() || (waker() && sleep_for(10s)));
    EXPECT_EQ(winner.index(), 0u);
    EXPECT_FALSE(co_await finishes_first(notify.wait()));  // consumed, not stored
  }());
}

TEST(Notify, NotifyWaitersWakesRegisteredWaitersOnly) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    Notify notify;
    int woken = 0;
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await notify.wait();
      ++woken;
    };
    auto registered = notify.notified();  // interest taken before the call, awaited after it
    auto waker = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      notify.notify_waiters();
    };
    co_await (waiter() && waiter() && waiter() && waker());
    EXPECT_EQ(woken, 3);
    EXPECT_TRUE(co_await finishes_first(registered.wait()));
    EXPECT_FALSE(co_await finishes_first(notify.wait()));  // no permit stored
    EXPECT_FALSE(co_await finishes_first(notify.notified().wait()));
  }());
}

TEST(AsyncMutex, HandsOverInOrderAndSkipsCancelledWaiters) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    AsyncMutex mutex;
    std::vector<int> order;
    auto guard = co_await mutex.lock();
    EXPECT_FALSE(mutex.try_lock().has_value());

    // A lock that loses its race takes nothing.
    auto raced = co_await (mutex.lock() || sleep_for(5ms));
    EXPECT_EQ(raced.index(), 1u);

    auto worker = [&](int id) -> asio::awaitable<void> {
      auto g = co_await mutex.lock();
      order.push_back(id);
      co_await sleep_for(1ms);  // held across a suspension
    };
    auto release = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      guard.unlock();
    };
    co_await (worker(1) && worker(2) && worker(3) && release());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // A guard released by unwinding.
    try {
      auto g = co_await mutex.lock();
      throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(mutex.try_lock().has_value());
  }());
}

TEST(Semaphore, RefusesWhenEmptyAndTakesBackDroppedPermits) {
  Semaphore slots(2);
  auto first = slots.try_acquire();
  auto second = slots.try_acquire();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.try_acquire().has_value());
  first->release();
  first->release();  // once only
  EXPECT_EQ(slots.available(), 1u);
  {
    auto again = slots.try_acquire();
    ASSERT_TRUE(again);
    SemaphorePermit moved = std::move(*again);
    EXPECT_EQ(slots.available(), 0u);
  }
  EXPECT_EQ(slots.available(), 1u);
  EXPECT_FALSE(Semaphore(0).try_acquire().has_value());
}

TEST(CompletionSignal, WakesWaitersOnFinishOrWhenTheSenderIsDropped) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    auto sender = std::make_unique<CompletionSender>();
    CompletionReceiver receiver = sender->receiver();
    EXPECT_FALSE(receiver.finished());
    EXPECT_FALSE(co_await finishes_first(receiver.wait()));  // a lost race leaves nothing behind
    auto finisher = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      sender->finish();
    };
    co_await (receiver.wait() && receiver.wait() && finisher());
    EXPECT_TRUE(receiver.finished());
    EXPECT_TRUE(co_await finishes_first(receiver.wait()));  // at once afterwards

    // A sender that never finishes: its end is the signal.
    auto dropped = std::make_unique<CompletionSender>();
    CompletionReceiver orphan = dropped->receiver();
    auto dropper = [&]() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      dropped.reset();
    };
    co_await (orphan.wait() && dropper());
    EXPECT_TRUE(orphan.finished());
  }());
}

TEST(Task, AbortJoinAndError) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Task failing(executor, []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("task failed");
    }());
    co_await failing.join();
    EXPECT_TRUE(failing.finished());
    EXPECT_THROW(std::rethrow_exception(failing.error()), std::runtime_error);

    Task sleeper(executor, sleep_for(10s));
    EXPECT_FALSE(co_await finishes_first(sleeper.join()));  // a lost join leaves the task running
    EXPECT_FALSE(sleeper.finished());
    sleeper.abort();
    EXPECT_TRUE(co_await finishes_first(sleeper.join()));
    EXPECT_NE(sleeper.error(), nullptr);  // operation_aborted
  }());
}

TEST(BlockingPool, RunsOffThreadAndResumesOnCaller) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    const auto caller = std::this_thread::get_id();
    auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(job_thread, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_THROW(co_await run_blocking([]() -> int { throw std::runtime_error("job failed"); }), std::runtime_error);

    // A blocked job does not hold up a lost race; it finishes on its own later.
    auto release = std::make_shared<std::promise<void>>();
    auto finished = std::make_shared<std::promise<void>>();
    auto blocked = run_blocking([gate = release->get_future().share(), finished] {
      gate.wait();
      finished->set_value();
    });
    EXPECT_FALSE(co_await finishes_first(std::move(blocked)));
    release->set_value();
    EXPECT_EQ(finished->get_future().wait_for(10s), std::future_status::ready);
  }());
}

// The runtime may be destroyed as soon as the awaited job's result has been
// taken: the pool thread must no longer touch it by then.
TEST(BlockingPool, RuntimeMayEndRightAfterTheResult) {
  for (int i = 0; i < 500; ++i) {
    auto io = std::make_unique<asio::io_context>();
    EXPECT_EQ(run_async(*io, run_blocking([i] { return i; })), i);
    io.reset();
  }
}

TEST(Signals, ListenerReceivesAndHandlerOutlivesIt) {
  asio::io_context io;
  run_async(io, []() -> asio::awaitable<void> {
    const std::vector<int> usr2{SIGUSR2};
    {
      SignalListener listener(co_await asio::this_coro::executor, usr2);
      ::kill(::getpid(), SIGUSR2);  // before next(): kept for it
      EXPECT_EQ(co_await listener.next(), SIGUSR2);
    }
    // Nobody listens now; the signal is dropped instead of ending the process.
    ::kill(::getpid(), SIGUSR2);
    auto waker = []() -> asio::awaitable<void> {
      co_await sleep_for(5ms);
      ::kill(::getpid(), SIGUSR2);
    };
    auto both = co_await (wait_for_signal(usr2) && waker());
    EXPECT_EQ(both, SIGUSR2);
  }());
}

// A signal taken in the turn in which a step ends is never lost: the step
// keeps its result and the next step, raced or blocking, fails at once.
TEST(InterruptWatch, ASignalAtAStepsEndInterruptsTheNextStep) {
  const std::string interrupted = "Step interrupted";
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    asio::io_context io;
    const auto outcomes = run_async(io, [&]() -> asio::awaitable<std::vector<std::string>> {
      InterruptWatch watch(co_await asio::this_coro::executor, interrupted);
      std::vector<std::string> seen;
      seen.push_back(std::to_string(co_await watch.race(test::end_as_signal_arrives(signal, 7))));
      for (bool blocking : {false, true}) {
        try {
          if (blocking) {
            co_await watch.run_blocking([](const CancellationToken&) { return 0; });
          } else {
            co_await watch.race(sleep_for(1ms));
          }
          seen.push_back("ran");
        } catch (const Error& e) {
          seen.push_back(e.message());
        }
      }
      co_await watch.signalled();  // already recorded: no second signal needed
      co_return seen;
    }(), 10s);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"7", interrupted, interrupted}));
  }
}

// Between two slices of a long loop, a request whose steps follow one
// another (each ready as the last ends, as a read, a record and an answer
// are) runs all of its steps, not one a slice.
TEST(GiveWay, EveryStepOfARequestThatIsReadyRunsBeforeTheNextSlice) {
  asio::io_context io;
  int slices = 0;
  int steps_done = 0;
  int slices_when_done = -1;
  auto busy = [](std::chrono::microseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        GiveWay give_way(0ms);
        while (slices_when_done < 0 && slices < 100) {
          ++slices;
          busy(500us);
          co_await give_way.when_due();
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (; steps_done < 6; ++steps_done) {
          busy(200us);
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        slices_when_done = slices;
      },
      asio::detached);
  io.run();
  EXPECT_GE(slices_when_done, 1);
  EXPECT_LE(slices_when_done, 2) << "a step of the request waited for a slice";
}

TEST(Signals, SigpipeIgnored) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tarv
