/*
 * Checks the status file a worker keeps in its home directory: how the document is built from the
 * state, how it is written and refreshed, and when a reader accepts it. The reader trusts the file
 * only if runtime.lock names a live process with the same pid. The wait for an idle worker is
 * tested here too. Tests that need coroutines drive an io_context by hand, which lets them change
 * the shared context between steps and see exactly when a task reacts.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async_support.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/time.hpp"
#include "worker/worker_status.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_async;
using test::TempDir;

std::shared_ptr<WorkerContext> make_context(const fs::path& home) {
  return std::make_shared<WorkerContext>(home, Json::object(), SessionIndex{});
}

// A cancelled token is what turns a review's state from "reviewing" into "stopping" in the
// document.
ActiveReview review(Json repo, Json number, bool cancelled = false) {
  ActiveReview r{std::move(repo), std::move(number), CancellationToken()};
  if (cancelled) r.job_token.cancel();
  return r;
}

TEST(WorkerStatus, DocumentShowsStateConnectionAndActiveReviewsInIdOrder) {
  WorkerState state;
  // The pid and the time are passed in rather than read from the system, so the whole text can be
  // compared.
  EXPECT_EQ(worker_status_document(state, 42, 1000).dump(),
            R"({"version":1,"pid":42,"updatedAt":1000,"state":"running","connection":"connecting","active":[]})");

  state.connection = "connected";
  // job-b goes in before job-a, so the order expected below cannot come from insertion.
  state.active.emplace("job-b", review("o/b", 7, /*cancelled=*/true));
  state.active.emplace("job-a", review("o/a", 3));
  state.leasing = true;  // never shown
  state.sessions["job-a"] = "s";
  Json doc = worker_status_document(state, 42, 1000);
  EXPECT_EQ(doc["active"].dump(),
            R"([{"id":"job-a","repo":"o/a","number":3,"state":"reviewing"},)"
            R"({"id":"job-b","repo":"o/b","number":7,"state":"stopping"}])");

  // Stopping wins over draining, and it also reports the connection as "stopped" although the
  // state still says "connected".
  struct Case {
    bool draining, stopping;
    const char* state;
    const char* connection;
  };
  for (const Case& c : {Case{false, false, "running", "connected"}, Case{true, false, "draining", "connected"},
                        Case{true, true, "stopped", "stopped"}, Case{false, true, "stopped", "stopped"}}) {
    state.draining = c.draining;
    state.stopping = c.stopping;
    doc = worker_status_document(state, 1, 2);
    EXPECT_EQ(doc["state"], c.state);
    EXPECT_EQ(doc["connection"], c.connection);
  }
}

TEST(WorkerStatus, WriteSavesTheSnapshotAndSurvivesAFailedWrite) {
  TempDir home;
  asio::io_context io;
  auto context = make_context(home.path());
  context->state.draining = true;
  // Taken before the write, so that updatedAt must be this moment or later.
  const std::int64_t before = now_ms();
  run_async(io, write_worker_status(context));
  Json doc = *read_json_file(home / "worker-status.json");
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_EQ(doc["state"], "draining");
  EXPECT_GE(doc["updatedAt"].get<std::int64_t>(), before);

  // A directory in the file's place makes the rename fail.
  fs::remove(home / "worker-status.json");
  fs::create_directory(home / "worker-status.json");
  testing::internal::CaptureStderr();
  run_async(io, write_worker_status(context));
  // The match is exact: one failed write gives this one line and nothing else.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Worker status could not be saved; inspect local file permissions.\n");
}

// A write given up while the disk is busy (its waiter cancelled at once or a
// little later).
asio::awaitable<void> abandoned_write(std::shared_ptr<WorkerContext> context, std::chrono::microseconds patience) {
  using namespace asio::experimental::awaitable_operators;
  // With a patience of zero the timer is due at once, so the write is cancelled almost as soon as
  // it starts.
  asio::steady_timer timer(co_await asio::this_coro::executor, patience);
  // The operator finishes with whichever side completes first and cancels the other, so a write
  // that beats the timer is simply not abandoned.
  co_await (write_worker_status(context) || timer.async_wait(asio::use_awaitable));
}

// The file is written on the blocking pool; a write whose caller stopped
// waiting keeps the lock until it is done, so it never lands over a later one.
TEST(WorkerStatus, AnAbandonedWriteNeverOverwritesALaterOne) {
  TempDir home;
  asio::io_context io;
  auto context = make_context(home.path());
  // Patience runs from 0 to 1900 microseconds in steps of 100, to give up at different points of
  // the write.
  for (int round = 0; round < 20; ++round) {
    context->state.draining = true;
    run_async(io, abandoned_write(context, std::chrono::microseconds(round * 100)));
    context->state.draining = false;
    run_async(io, write_worker_status(context));
    // The abandoned write carried "draining". Finding that here would mean it landed after the
    // later one.
    ASSERT_EQ((*read_json_file(home / "worker-status.json"))["state"], "running") << round;
  }
}

TEST(WorkerStatus, RefreshRewritesUntilShutdown) {
  TempDir home;
  asio::io_context io;
  auto context = make_context(home.path());
  context->timing.status_refresh_interval = 10ms;
  bool ended = false;
  // The handler runs when the task ends, whether normally or by an exception, so ended shows only
  // that it is over.
  asio::co_spawn(io, run_status_refresh(context), [&](std::exception_ptr) { ended = true; });
  const fs::path file = home / "worker-status.json";
  EXPECT_FALSE(fs::exists(file));  // the task starts with a wait
  // The file is removed after it appears, so its return in the second round proves a rewrite and
  // not just a first write.
  for (int write = 0; write < 2; ++write) {
    // The deadline turns a refresh that never comes into a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
    ASSERT_TRUE(fs::exists(file));
    fs::remove(file);
  }
  // Cancelling only requests the end; the loop below must keep running io for the task to notice
  // and finish.
  context->shutdown.cancel();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ended && std::chrono::steady_clock::now() < deadline) io.run_one_for(50ms);
  EXPECT_TRUE(ended);
}

TEST(WorkerStatus, IdleWaitEndsOnlyWithoutLeaseOrActiveReview) {
  TempDir home;
  asio::io_context io;
  auto context = make_context(home.path());
  run_async(io, wait_until_worker_idle(context));  // idle: returns at once

  // Two separate reasons to wait, taken away one at a time below.
  context->state.leasing = true;
  context->state.active.emplace("job", review("o/r", 1));
  bool idle = false;
  asio::co_spawn(io, wait_until_worker_idle(context), [&](std::exception_ptr) { idle = true; });
  // An io_context that has run out of work counts as stopped, and poll would do nothing until
  // restart is called.
  auto settle = [&] { io.restart(); io.poll(); };
  settle();
  EXPECT_FALSE(idle);

  context->state.active.clear();
  settle();
  EXPECT_FALSE(idle);  // a lease request is still in flight

  context->state.leasing = false;
  settle();
  EXPECT_FALSE(idle);  // the change is seen only on a notification
  // The notification makes the waiter look at the state again, and by now neither reason is left.
  context->state_changed.notify_waiters();
  settle();
  EXPECT_TRUE(idle);
}

// A runtime.lock naming a process (with its start time when it has one).
void write_lock(const fs::path& home, std::int64_t pid) {
  Json lock = {{"pid", pid}};
  // The start time tells this process from a later one that was given the same pid. A process that
  // is gone has none, so its lock holds only the pid and the nonce.
  if (auto start = process_start_time(static_cast<std::uint32_t>(pid))) lock["start"] = *start;
  lock["nonce"] = std::string(32, 'a');
  write_json_file(home / "runtime.lock", lock);
}

// Gives a pid that no longer names a process. The child must be reaped, since a zombie would still
// hold its pid, and _exit keeps it from running the test program's exit handlers.
pid_t reaped_child_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(WorkerStatus, ReadWorkerStatusOwnsOnlyTheLiveLockHoldersFile) {
  TempDir home;
  const std::int64_t self = ::getpid();
  auto status_with_pid = [&](Json pid) { write_json_file(home / "worker-status.json", Json{{"pid", pid}}); };

  status_with_pid(self);
  EXPECT_FALSE(read_worker_status(home.path()));  // no runtime lock

  write_lock(home.path(), self);
  EXPECT_TRUE(read_worker_status(home.path()));
  // With a pid of 100 these are the string "100", 100.5, 101 and null: the pid must be the same
  // whole number, not something that converts to it.
  for (Json other : {Json(std::to_string(self)), Json(static_cast<double>(self) + 0.5), Json(self + 1), Json()}) {
    status_with_pid(other);
    EXPECT_FALSE(read_worker_status(home.path())) << other.dump();
  }
  fs::remove(home / "worker-status.json");
  EXPECT_FALSE(read_worker_status(home.path()));  // a missing status reads as empty

  const pid_t gone = reaped_child_pid();
  // Lock and status agree on the pid here, so only the dead process makes the reader turn the file
  // down.
  write_lock(home.path(), gone);
  status_with_pid(gone);
  EXPECT_FALSE(read_worker_status(home.path()));  // an earlier runtime's file

  // The live lock is put back so that the reader gets as far as the file. Broken JSON then throws,
  // unlike a missing file, which reads as empty.
  write_lock(home.path(), self);
  test::write_file(home / "worker-status.json", "{");
  EXPECT_THROW(read_worker_status(home.path()), Error);
}

}  // namespace
}  // namespace tarv
