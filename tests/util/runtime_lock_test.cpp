/*
 * Exercises a lock file that admits one running process at a time, and the process checks that
 * tell whether the holder named in such a file still lives. Forked children play the other party:
 * one takes the lock and exits without releasing it, others exit at once to supply ids that belong
 * to no process. Lock files are also planted by hand and read again after an attempt, because a
 * refusal must leave the file as it was, while success writes a new pid, start time and nonce. A
 * second file with .guard added to the name stays after release.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_lock.hpp"

namespace tarv {
namespace {

using test::TempDir;

std::uint32_t self_pid() { return static_cast<std::uint32_t>(::getpid()); }
// The value() call throws when no start time could be read, so a test cannot go on to compare
// against nothing.
std::string self_start() { return process_start_time(self_pid()).value(); }

// Waits for the child with a deadline; kills it when the deadline passes.
int reap(pid_t child) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
  // collected, which ends the loop.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // The blocking wait has already collected the killed child, so no zombie is left on the
      // timeout path either.
      ADD_FAILURE() << "child did not exit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This is the raw wait status, not an exit code; 0 means a normal exit with code 0.
  return status;
}

// A pid that no process has: a child that has exited and been reaped.
std::uint32_t dead_pid() {
  // The child leaves through _exit, which skips exit handlers and stdio flushing, so it cannot
  // repeat output or cleanup inherited from the test process.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  // Until it is waited for, an exited child stays a zombie whose pid still exists, so the id
  // counts as dead only after this call.
  reap(child);
  return static_cast<std::uint32_t>(child);
}

// The refusal sentence, and the messages of its causes.
std::vector<std::string> refusal_chain(const std::filesystem::path& lock) {
  try {
    // The returned guard is a temporary: if the lock is granted it is released at once, and the
    // empty vector below reports that there was no refusal.
    acquire_runtime_lock(lock);
  } catch (const Error& e) {
    return error_chain(e);
  }
  return {};
}

TEST(RuntimeLock, SecondProcessRefusedAndCrashedHolderReplaced) {
  TempDir dir;
  auto lock = dir / "home/runtime.lock";
  // The two pipes order the processes: ready carries the child's one-byte report, and hold keeps
  // the child alive until the parent closes its write end.
  int ready[2], hold[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The holder: takes the lock, reports, and ends without releasing (as a
    // crash would) once the parent closes its end of the pipe.
    ::close(ready[0]);
    ::close(hold[1]);
    // The byte stays 'n' if taking the lock throws, so the parent learns of the failure at once
    // instead of running into its timeout.
    char byte = 'n';
    try {
      // The guard is never deleted, so its destructor, which would remove the lock file, does not
      // run.
      auto guard = new RuntimeLockGuard(acquire_runtime_lock(lock));
      (void)guard;
      byte = 'y';
    } catch (...) {
    }
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    // The read reaches end of file only once every write end of hold is closed, which is why the
    // child closed its own copy first.
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  // A bare read could hang if the child never reported, so poll bounds the wait at 20 seconds. If
  // the child dies early, its end closes and poll returns as well.
  pollfd wait_ready{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&wait_ready, 1, 20000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  ::close(ready[0]);

  // Kept to show that a refused attempt leaves the file unchanged, and to restore it after the
  // overwrite below.
  std::string held = test::read_file(lock);
  try {
    acquire_runtime_lock(lock);
    ADD_FAILURE() << "second holder was not refused";
  } catch (const Error& e) {
    // The live holder is named by its pid; a holder whose file does not
    // name it is refused with the would-block error.
    EXPECT_EQ(error_chain(e), (std::vector<std::string>{kRuntimeLockRefusal,
                                                        "Tarv is running as process " + std::to_string(child)}));
  }
  EXPECT_EQ(test::read_file(lock), held);
  // The child still holds the lock, but the file now names pid 1 with a start text that does not
  // match it. The refusal then has no process to name and carries EWOULDBLOCK as its cause.
  test::write_file(lock, R"({"pid":1,"start":"not a start time"})");
  try {
    acquire_runtime_lock(lock);
    ADD_FAILURE() << "second holder was not refused";
  } catch (const Error& e) {
    const auto* cause = find_cause<OsError>(e.cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), EWOULDBLOCK);
  }
  test::write_file(lock, held);
  EXPECT_EQ(read_json_file(lock).value()["pid"], static_cast<std::uint32_t>(child));

  ::close(hold[1]);
  EXPECT_EQ(reap(child), 0);
  ASSERT_TRUE(std::filesystem::exists(lock));  // left behind by the "crash"

  auto guard = acquire_runtime_lock(lock);
  Json written = read_json_file(lock).value();
  std::vector<std::string> keys;
  for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "start", "nonce"}));
  EXPECT_EQ(written["pid"], self_pid());
  EXPECT_EQ(written["start"], self_start());
  EXPECT_EQ(written["nonce"], guard.nonce());
  EXPECT_NE(compact_json(written), compact_json(Json::parse(held)));
}

TEST(RuntimeLock, ReleaseRemovesOnlyItsOwnFile) {
  TempDir dir;
  auto lock = dir / "runtime.lock";
  {
    auto guard = acquire_runtime_lock(lock);
    EXPECT_EQ(guard.nonce().size(), 32u);
    struct stat info {};
    ASSERT_EQ(::stat((dir / "runtime.lock.guard").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto moved = std::move(guard);  // the moved-from guard releases nothing
  }
  EXPECT_FALSE(std::filesystem::exists(lock));
  // A lock on a deleted file does not exclude a process that creates a new one under the same
  // name, so leaving the guard file in place keeps later processes on the same file.
  EXPECT_TRUE(std::filesystem::exists(dir / "runtime.lock.guard"));

  {
    auto guard = acquire_runtime_lock(lock);
    Json other = read_json_file(lock).value();
    // Only the nonce changes; pid and start still match this process, so release has to compare
    // the nonce to see that the file is not its own.
    other["nonce"] = "0123456789abcdef0123456789abcdef";
    write_json_file(lock, other);
  }
  EXPECT_TRUE(std::filesystem::exists(lock));  // rewritten by someone else: left in place
}

TEST(RuntimeLock, ExistingLockFileTable) {
  const std::string self = std::to_string(self_pid());
  const std::string start = self_start();
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    std::string content;
    bool replaced;
  };
  // A file is replaced only when it shows its holder gone: the pid is a positive 32-bit integer
  // and either not alive, or alive with a start that is present, not null and different. A live
  // pid with no start is refused, and so are malformed ids such as 4294967296, which is 2^32 and
  // one past the range.
  const Case cases[] = {
      {R"({"pid":)" + dead + R"(,"start":"1","nonce":"x"})", true},         // holder exited
      {R"({"pid":)" + self + R"(,"start":"0","nonce":"x"})", true},         // id reused by another process
      {R"({"pid":)" + self + R"(,"start":5})", true},                       // start of another type
      {R"({"pid":4294967295,"start":null})", true},                         // wraps negative: never alive
      {R"({"pid":)" + self + R"(,"start":")" + start + R"("})", false},     // the same live process
      {R"({"pid":)" + self + R"(,"start":null})", false},
      {R"({"pid":)" + self + "}", false},
      {R"({"pid":0})", false},
      {R"({"pid":-5})", false},
      {R"({"pid":1.5})", false},
      {R"({"pid":"12"})", false},
      {R"({"pid":4294967296})", false},
      {R"({"start":"1"})", false},
      {R"([1])", false},
  };
  // A fresh directory for each row keeps one row's lock and guard files from affecting the next.
  for (const auto& c : cases) {
    TempDir dir;
    auto lock = dir / "runtime.lock";
    test::write_file(lock, c.content);
    if (c.replaced) {
      // The guard has to stay in scope during the read, as its destructor removes the lock file.
      auto guard = acquire_runtime_lock(lock);
      EXPECT_EQ(read_json_file(lock).value()["nonce"], guard.nonce()) << c.content;
    } else {
      // A chain of one message means that no cause is attached: the file could be read but did not
      // show its holder gone.
      EXPECT_EQ(refusal_chain(lock), std::vector<std::string>{kRuntimeLockRefusal}) << c.content;
      EXPECT_EQ(test::read_file(lock), c.content);
    }
  }
}

TEST(RuntimeLock, UnreadableLockFiles) {
  TempDir dir;
  auto lock = dir / "runtime.lock";
  // An empty lock file is refused rather than replaced, with the parse error as the second
  // message.
  test::write_file(lock, "");
  auto chain = refusal_chain(lock);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_NE(chain[1].find("end of input"), std::string::npos) << chain[1];

  // Exactly 4096 bytes are read; one more is refused.
  std::string stale = R"({"pid":4294967295})";
  test::write_file(lock, stale + std::string(4096 - stale.size(), ' '));
  // The discarded guard is released at once and removes the file, so the next write creates it
  // anew.
  EXPECT_NO_THROW(acquire_runtime_lock(lock));
  test::write_file(lock, stale + std::string(4097 - stale.size(), ' '));
  EXPECT_EQ(refusal_chain(lock), (std::vector<std::string>{kRuntimeLockRefusal, "File " + lock.native() + " exceeds the 4 KiB limit"}));

  std::filesystem::remove(lock);
  std::filesystem::create_directory(lock);
  EXPECT_EQ(refusal_chain(lock),
            (std::vector<std::string>{kRuntimeLockRefusal, lock.native() + " is not a regular file"}));
  std::filesystem::remove(lock);

  test::write_file(dir / "target", stale);
  // The link leads to content that would be replaced if it were followed, so ELOOP shows that the
  // link itself is refused.
  std::filesystem::create_symlink(dir / "target", lock);
  try {
    acquire_runtime_lock(lock);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), kRuntimeLockRefusal);
    const auto* cause = find_cause<OsError>(e.cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->code(), ELOOP);
  }
  EXPECT_EQ(test::read_file(dir / "target"), stale);
}

TEST(RuntimeLock, GuardMustBeARegularFile) {
  TempDir dir;
  test::write_file(dir / "elsewhere", "");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "a.lock.guard");
  try {
    acquire_runtime_lock(dir / "a.lock");
    FAIL();
  } catch (const OsError& e) {
    // Here the OsError is the thrown exception itself, not a cause behind the refusal sentence as
    // it is for the lock file.
    EXPECT_EQ(e.code(), ELOOP);
  }
  // Opening a FIFO for reading or writing alone normally waits for the other end, so this row also
  // shows that the attempt returns with an error instead of hanging.
  ASSERT_EQ(::mkfifo((dir / "b.lock.guard").c_str(), 0600), 0);
  try {
    acquire_runtime_lock(dir / "b.lock");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Runtime guard must be a regular file");
  }
  // Neither attempt got as far as creating a lock file, so a bad guard file stops it earlier.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.lock"));
  EXPECT_FALSE(std::filesystem::exists(dir / "b.lock"));
}

TEST(ProcessIdentity, StartField) {
  std::string fields;
  // Fields 1 and 2 are the pid and the name, so numbering starts at 3 and each token carries its
  // own field number; the start time of /proc/<pid>/stat is field 22.
  for (int i = 3; i <= 30; ++i) fields += " f" + std::to_string(i);
  EXPECT_EQ(start_field_of_stat("123 (tarv)" + fields), "f22");
  EXPECT_EQ(start_field_of_stat("123 (a) b) (c)" + fields), "f22");  // the last ")" ends the name
  // This helper takes the text after the name, so S is field 3 and the twentieth token is field
  // 22. A tab or a run of spaces counts as one separator.
  EXPECT_EQ(stat_start_field("S  1\t2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 start"), "start");
  EXPECT_EQ(start_field_of_stat("123 (short) S 1 2"), std::nullopt);
  EXPECT_EQ(start_field_of_stat("no parenthesis"), std::nullopt);
  EXPECT_EQ(start_field_of_stat("123 (x)"), std::nullopt);

  auto start = process_start_time(self_pid());
  ASSERT_TRUE(start);
  EXPECT_EQ(start->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(process_start_time(dead_pid()), std::nullopt);
  EXPECT_TRUE(pid_alive(static_cast<std::int32_t>(self_pid())));
  EXPECT_FALSE(pid_alive(static_cast<std::int32_t>(dead_pid())));
  // For kill, -1 addresses every process the caller may signal, so a plain probe with it could
  // succeed; the answer here has to be false.
  EXPECT_FALSE(pid_alive(-1));
}

TEST(ProcessIdentity, CheckTable) {
  const std::string self = std::to_string(self_pid());
  const std::string dead = std::to_string(dead_pid());
  struct Case {
    std::string content;  // empty: no file
    std::optional<std::string> pid;
    // True when the check must throw; pid is then not compared.
    bool invalid = false;
  };
  // A text start is compared with the running process, so "0" rules out the live pid, while the
  // number 7 is ignored. A pid that is present must be a positive signed 32-bit integer:
  // 2147483648 is 2^31, one too large, and throws. A missing pid or a value that is not an object
  // gives an empty result instead.
  const Case cases[] = {
      {"", std::nullopt},
      {R"({"pid":)" + dead + R"(,"version":"0.3.1"})", dead},  // ready.json: no start, no liveness test
      {R"({"pid":)" + self + R"(,"start":")" + self_start() + R"("})", self},
      {R"({"pid":)" + self + R"(,"start":"0"})", std::nullopt},  // the id belongs to another process
      {R"({"pid":)" + dead + R"(,"start":"0"})", dead},          // no stat file: not disproved
      {R"({"pid":)" + self + R"(,"start":7})", self},
      {R"([1])", std::nullopt},
      {R"({"nonce":"x"})", std::nullopt},
      {R"({"pid":2147483648})", std::nullopt, true},
      {R"({"pid":0})", std::nullopt, true},
      {R"({"pid":1.0})", std::nullopt, true},
      {R"({"pid":"1"})", std::nullopt, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.content.empty()) test::write_file(dir / "ready.json", c.content);
    try {
      auto pid = check_process_identity(dir / "ready.json");
      // Reached only when the call returns, so a row marked invalid fails here; the handler below
      // makes the opposite check.
      EXPECT_FALSE(c.invalid) << c.content;
      EXPECT_EQ(pid ? std::optional<std::string>(std::to_string(*pid)) : std::nullopt, c.pid) << c.content;
    } catch (const Error& e) {
      EXPECT_TRUE(c.invalid) << c.content;
      EXPECT_EQ(e.message(), "Invalid Tarv process identifier");
    }
  }
}

}  // namespace
}  // namespace tarv
