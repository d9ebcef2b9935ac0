/*
 * Drives worker draining and undraining against a temporary home directory and checks both the
 * shared worker state and the JSON files left there. A drain sets the draining flag, writes the
 * status, waits until no review is active and no lease is under way, and then writes drained.json;
 * an undrain clears the flag, removes drained.json and writes undrained.json. The tests run the
 * io_context by hand, so they can change the state between two runs. After such a change they call
 * notify_waiters, which prompts a waiting drain to look again.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_support.hpp"
#include "cli/worker_drain.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/runtime_files.hpp"
#include "util/time.hpp"
#include "worker/worker_status.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::run_async;
using test::TempDir;

// Starts with no active review and no lease under way, so a drain has nothing to wait for until a
// test adds something.
std::shared_ptr<WorkerContext> make_worker(const fs::path& home) {
  return std::make_shared<WorkerContext>(home, Json::object(), SessionIndex{});
}

// Each review gets a token of its own, through which a test can see whether the drain cancelled
// it.
void add_active(WorkerContext& worker, const std::string& id) {
  worker.state.active.emplace(id, ActiveReview{"o/r", 1, CancellationToken()});
}

// The acknowledgement names this process and a time taken during the call.
void expect_acknowledgement(const fs::path& file, std::int64_t not_before) {
  // An ASSERT in here leaves only this helper; the calling test goes on.
  std::optional<Json> document = read_json_file(file);
  ASSERT_TRUE(document) << file;
  ASSERT_EQ(document->size(), 2u);
  EXPECT_EQ(document->begin().key(), "pid");
  const auto ack = read_acknowledgement(*document);
  ASSERT_TRUE(ack) << document->dump();
  EXPECT_EQ(ack->pid, ::getpid());
  EXPECT_GE(ack->at, not_before);
  // Both bounds are inclusive, since the whole call may fit into one millisecond.
  EXPECT_LE(ack->at, now_ms());
}

// Dereferences the result unchecked, so the status file must already have been written.
std::string status_state(const fs::path& home) { return (*read_json_file(home / "worker-status.json"))["state"]; }

// The timer lives in the coroutine frame and so outlasts the wait on it.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WorkerDrain, WithoutWorkerAcknowledgesAtOnce) {
  TempDir home;
  asio::io_context io;
  const std::int64_t start = now_ms();
  run_async(io, apply_worker_drain(nullptr, home.path()));
  expect_acknowledgement(home / "drained.json", start);
  run_async(io, apply_worker_undrain(nullptr, home.path()));
  EXPECT_FALSE(fs::exists(home / "drained.json"));
  expect_acknowledgement(home / "undrained.json", start);
}

TEST(WorkerDrain, IdleWorkerDrainsAtOnceAndUndrainWakesTheLeaseLoop) {
  TempDir home;
  asio::io_context io;
  auto worker = make_worker(home.path());
  run_async(io, apply_worker_drain(worker, home.path()));
  EXPECT_TRUE(worker->state.draining);
  EXPECT_EQ(status_state(home.path()), "draining");
  EXPECT_TRUE(fs::exists(home / "drained.json"));

  run_async(io, apply_worker_undrain(worker, home.path()));
  EXPECT_FALSE(worker->state.draining);
  EXPECT_EQ(status_state(home.path()), "running");
  EXPECT_FALSE(fs::exists(home / "drained.json"));
  EXPECT_TRUE(fs::exists(home / "undrained.json"));
  // The wake-up was kept for the loop's next wait.
  run_async(io, worker->lease_wake.wait(), 5s);

  // Without a preceding drain the missing drained.json is no failure.
  run_async(io, apply_worker_undrain(worker, home.path()));
}

TEST(WorkerDrain, WaitsForRunningReviewsWithoutCancellingThem) {
  TempDir home;
  asio::io_context io;
  auto worker = make_worker(home.path());
  add_active(*worker, "job-1");
  add_active(*worker, "job-2");
  bool drained = false;
  // Spawned with a handler instead of being run to its end, so that the test can alter the worker
  // while the drain waits.
  asio::co_spawn(io, apply_worker_drain(worker, home.path()), [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    drained = true;
  });
  // An io_context that ran out of work stays stopped, and poll() would then do nothing without
  // restart(). poll() runs what is ready and never blocks.
  auto settle = [&] { io.restart(); io.poll(); };
  // The status is written on the blocking pool.
  ASSERT_TRUE(test::run_until(io, [&] { return fs::exists(home / "worker-status.json"); }));
  EXPECT_EQ(status_state(home.path()), "draining");
  for (const auto& [id, review] : worker->state.active) EXPECT_FALSE(review.job_token.is_cancelled()) << id;

  // One of two reviews is gone: the drain wakes, still finds one active and waits on.
  worker->state.active.erase("job-1");
  worker->state_changed.notify_waiters();
  settle();
  EXPECT_FALSE(fs::exists(home / "drained.json"));

  worker->state.active.erase("job-2");
  // With no review left, the lease alone must hold the drain back, as it may still bring a job. It
  // is set before the notification so that the drain never sees the worker idle.
  worker->state.leasing = true;  // a `next` went out meanwhile
  worker->state_changed.notify_waiters();
  settle();
  EXPECT_FALSE(fs::exists(home / "drained.json"));

  worker->state.leasing = false;
  worker->state_changed.notify_waiters();
  EXPECT_TRUE(test::run_until(io, [&] { return drained; }));
  EXPECT_TRUE(fs::exists(home / "drained.json"));
}

TEST(WorkerDrain, CancelledAdvanceResumesWithoutRepeatingAndWritesNothing) {
  TempDir home;
  asio::io_context io;
  auto worker = make_worker(home.path());
  add_active(*worker, "job");
  // Progress is kept in this object, which is why the same one is used for each advance() below.
  WorkerDrain drain(worker, home.path());

  // Cancelled while waiting for the review: flag and status stay as they are.
  auto first = run_async(io, [&]() -> asio::awaitable<std::size_t> {
    // Index 0 would mean that the drain finished, index 1 that the 20 ms timer did and the drain
    // was cancelled.
    co_return (co_await (drain.advance() || sleep_for(20ms))).index();
  }());
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(worker->state.draining);
  // The status write, on the blocking pool, holds the state until it is done.
  ASSERT_TRUE(test::run_until(io, [&] {
    // The guard is a temporary and releases the mutex at once; this only probes whether the drain
    // still holds it.
    return fs::exists(home / "worker-status.json") && worker->state_mutex.try_lock().has_value();
  }));
  EXPECT_EQ(status_state(home.path()), "draining");

  // The status is not written again by the resumed drain.
  fs::remove(home / "worker-status.json");
  // The worker becomes idle and the drain is cancelled in the same moment:
  // the drain's last look at the state is granted, then it is cancelled.
  std::optional<AsyncMutexGuard> held = worker->state_mutex.try_lock();
  ASSERT_TRUE(held);
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  asio::co_spawn(io, drain.advance(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { outcome = e; }));
  auto settle = [&] { io.restart(); io.poll(); };
  settle();
  // The worker is idle from here on, but the drain cannot look at the state while the test holds
  // the mutex.
  worker->state.active.clear();
  worker->state_changed.notify_waiters();
  settle();
  asio::post(io, [&] {  // inside the runtime, so that the cancellation takes effect at once
    // Released first and cancelled second, so the lock is already granted when the cancellation
    // arrives. The other order would only cancel a drain still waiting for the lock.
    held.reset();
    cancel.emit(asio::cancellation_type::terminal);
  });
  settle();
  EXPECT_TRUE(outcome);
  EXPECT_FALSE(fs::exists(home / "worker-status.json"));
  EXPECT_FALSE(fs::exists(home / "drained.json"));

  EXPECT_FALSE(drain.finished());
  // The interrupted drain picks up where it was and now completes.
  run_async(io, drain.advance());
  EXPECT_TRUE(fs::exists(home / "drained.json"));
  EXPECT_TRUE(drain.finished());

  // A finished drain writes no second acknowledgement.
  fs::remove(home / "drained.json");
  run_async(io, drain.advance());
  EXPECT_FALSE(fs::exists(home / "drained.json"));
}

TEST(WorkerDrain, KeepsTheFailureOfItsAcknowledgement) {
  TempDir home;
  asio::io_context io;
  // A directory of that name makes writing the acknowledgement fail.
  fs::create_directory(home / "drained.json");
  WorkerDrain drain(nullptr, home.path());
  EXPECT_THROW(run_async(io, drain.advance()), std::exception);
  EXPECT_TRUE(drain.failure());
  EXPECT_FALSE(drain.finished());
}

TEST(WorkerDrain, UndrainOfAStoppedWorkerFails) {
  TempDir home;
  asio::io_context io;
  auto worker = make_worker(home.path());
  // Set by hand, as if a drain had been followed by a stop.
  worker->state.draining = true;
  worker->state.stopping = true;
  try {
    run_async(io, apply_worker_undrain(worker, home.path()));
    FAIL() << "undrain succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Worker stopped");
  }
  EXPECT_TRUE(worker->state.draining);
  EXPECT_FALSE(fs::exists(home / "undrained.json"));
}

}  // namespace
}  // namespace tarv
