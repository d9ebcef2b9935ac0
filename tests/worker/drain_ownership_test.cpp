// The readers behind drain and resume: version parsing, ready.json, and who
// holds the runtime lock, against this test process as the "runtime".
#include <gtest/gtest.h>

#include <unistd.h>

#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "worker/drain_ownership.hpp"

namespace tarv {
namespace {

using test::TempDir;

// Signed 32-bit, the type the tests compare with the owner's pid and pass to read_ready_file.
std::int32_t self() { return static_cast<std::int32_t>(::getpid()); }
// value() throws when the start time cannot be read, so a test stops there instead of comparing
// two missing values.
std::string self_start() { return process_start_time(static_cast<std::uint32_t>(::getpid())).value(); }

// A home where this process holds runtime.lock and, unless told otherwise,
// announces a drain-capable version and a running worker.
struct RuntimeHome {
  TempDir home;
  // The three files agree on one pid, and the lock also carries the real start time, so ownership
  // can be established from them. A test then rewrites or removes single files, and the outcome
  // can be traced to that one change.
  RuntimeHome() {
    write_json_file(home / "runtime.lock", Json{{"pid", self()}, {"start", self_start()}, {"nonce", "n"}});
    write_json_file(home / "ready.json", Json{{"pid", self()}, {"version", "0.3.1"}});
    write_json_file(home / "worker-status.json", Json{{"pid", self()}, {"state", "running"}});
  }
};

TEST(DrainOwnership, VersionPartsAndReadyFile) {
  using Parts = std::vector<std::uint64_t>;
  EXPECT_EQ(parse_version_parts("0.3.0"), (Parts{0, 3, 0}));
  // One leading plus sign is accepted and leading zeros vanish in the number, so "02" becomes 2.
  // Further down, "++1" and a bare "+" are refused.
  EXPECT_EQ(parse_version_parts("+1.02"), (Parts{1, 2}));
  // The largest 64-bit value still parses. One more, in the list below, must be refused and not
  // wrap round to 0.
  EXPECT_EQ(parse_version_parts("18446744073709551615"), (Parts{18446744073709551615u}));
  for (const char* bad : {"", "1..2", "1.", "0.3.1-rc1", "18446744073709551616", "+", "++1", "-1", " 1", "1.x"}) {
    EXPECT_FALSE(parse_version_parts(bad)) << bad;
  }

  struct Case {
    Json ready;
    bool capable;
  };
  // Versions compare part by part as numbers: 0.10.0 is capable because 10 is above 3, although as
  // text "0.10.0" sorts before "0.3.0". Two parts do not stand for three, so "0.3" fails where
  // "0.3.0" passes. The pid must be a JSON number equal to the one asked for; the same digits in a
  // string do not count.
  const Case cases[] = {
      {Json{{"pid", self()}, {"version", "0.3.0"}}, true},
      {Json{{"pid", self()}, {"version", "0.2.9"}}, false},
      {Json{{"pid", self()}, {"version", "0.10.0"}}, true},
      {Json{{"pid", self()}, {"version", "1.0.0"}}, true},
      {Json{{"pid", self()}, {"version", "0.3"}}, false},
      {Json{{"pid", self()}, {"version", "0.3.1-rc1"}}, false},
      {Json{{"pid", self()}, {"version", 3}}, false},
      {Json{{"pid", self() + 1}, {"version", "0.3.1"}}, false},
      {Json{{"pid", std::to_string(self())}, {"version", "0.3.1"}}, false},
  };
  for (const Case& c : cases) {
    // A new home for each case, so no ready.json carries over from the one before.
    TempDir home;
    write_json_file(home / "ready.json", c.ready);
    EXPECT_EQ(read_ready_file(home.path(), self()), c.capable) << c.ready.dump();
  }
  TempDir home;
  // A missing file means not capable, while one that is there but cannot be parsed is an error. A
  // caller has to expect both outcomes.
  EXPECT_FALSE(read_ready_file(home.path(), self())) << "no ready.json";
  test::write_file(home / "ready.json", "{");
  EXPECT_THROW(read_ready_file(home.path(), self()), Error);
}

TEST(DrainOwnership, OwnerOfALiveRuntime) {
  RuntimeHome runtime;
  std::optional<DrainOwner> owner = check_drain_ownership(runtime.home.path());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, self());
  EXPECT_EQ(owner->start, self_start());
  // The status file says "running"; the flag turns true below once the state reads "draining",
  // with the lock unchanged.
  EXPECT_FALSE(owner->draining);
  EXPECT_TRUE(runtime_lock_started(runtime.home.path(), *owner));

  write_json_file(runtime.home / "worker-status.json", Json{{"pid", self()}, {"state", "draining"}});
  EXPECT_TRUE(check_drain_ownership(runtime.home.path()).value().draining);

  // A runtime restarted since: another start (same pid reused), another pid,
  // or a start where the owner had none.
  DrainOwner other_start = *owner;
  // The pid still matches here, so the start time alone must tell the two runtimes apart.
  other_start.start = "1";
  EXPECT_FALSE(runtime_lock_started(runtime.home.path(), other_start));
  DrainOwner other_pid = *owner;
  other_pid.pid = static_cast<std::int32_t>(::getppid());
  EXPECT_FALSE(runtime_lock_started(runtime.home.path(), other_pid));
  DrainOwner no_start = *owner;
  // An owner without a start does not match a lock that has one. Once the lock is rewritten
  // without a start, both sides lack it and the pid is enough.
  no_start.start.reset();
  EXPECT_FALSE(runtime_lock_started(runtime.home.path(), no_start));
  write_json_file(runtime.home / "runtime.lock", Json{{"pid", self()}});
  EXPECT_TRUE(runtime_lock_started(runtime.home.path(), no_start));
  // The owner's start is what the lock recorded. It is not filled in from the running process,
  // although that could be looked up here.
  EXPECT_FALSE(check_drain_ownership(runtime.home.path()).value().start);
}

TEST(DrainOwnership, NoLiveRuntimeReadsNothingElse) {
  RuntimeHome runtime;
  // Were these read, they would fail.
  test::write_file(runtime.home / "ready.json", "{");
  // Half an object does not parse, so reading either file would end the test with an exception. A
  // plain empty result therefore shows that the lock is judged first.
  test::write_file(runtime.home / "worker-status.json", "{");
  // The recorded start no longer matches the process.
  write_json_file(runtime.home / "runtime.lock", Json{{"pid", self()}, {"start", "1"}});
  EXPECT_FALSE(check_drain_ownership(runtime.home.path()));
  // The owner passed in equals the lock in pid and start, yet the answer is false: the recorded
  // process must also be alive with that start.
  EXPECT_FALSE(runtime_lock_started(runtime.home.path(), DrainOwner{std::string("1"), self(), false}));
  std::filesystem::remove(runtime.home / "runtime.lock");
  EXPECT_FALSE(check_drain_ownership(runtime.home.path()));
  // With no lock file, an owner without a start must not be matched by the absence of both.
  EXPECT_FALSE(runtime_lock_started(runtime.home.path(), DrainOwner{std::nullopt, self(), false}));
}

TEST(DrainOwnership, RefusesWhatItCannotOwn) {
  // Both a version that is too low and a missing ready.json lead to this message.
  const std::string old_runtime =
      "This running worker does not support resumable native drains. Use its installed Tarv update command.";
  const std::string not_identified = "Worker status does not identify the running worker";
  struct Case {
    const char* label;
    std::optional<Json> ready;   // nullopt: no ready.json
    std::optional<Json> status;  // nullopt: no worker-status.json
    std::string message;
  };
  const Case cases[] = {
      // The version is looked at before the worker status, which is missing.
      {"old version", Json{{"pid", self()}, {"version", "0.2.9"}}, std::nullopt, old_runtime},
      {"no ready.json", std::nullopt, Json{{"pid", self()}, {"state", "running"}}, old_runtime},
      {"no status", Json{{"pid", self()}, {"version", "0.3.1"}}, std::nullopt,
       "Worker status is missing; cannot establish drain ownership"},
      {"stopped", Json{{"pid", self()}, {"version", "0.3.1"}}, Json{{"pid", self()}, {"state", "stopped"}},
       not_identified},
      {"other pid", Json{{"pid", self()}, {"version", "0.3.1"}}, Json{{"pid", self() + 1}, {"state", "running"}},
       not_identified},
  };
  for (const Case& c : cases) {
    RuntimeHome runtime;
    // RuntimeHome wrote both files, so they go first and nullopt in a case really means a missing
    // file. The lock stays, which keeps the runtime alive in the check and lets it reach these
    // refusals.
    std::filesystem::remove(runtime.home / "ready.json");
    std::filesystem::remove(runtime.home / "worker-status.json");
    if (c.ready) write_json_file(runtime.home / "ready.json", *c.ready);
    if (c.status) write_json_file(runtime.home / "worker-status.json", *c.status);
    // Comparing the whole message tells the refusals apart, and with it the order in which the
    // checks run.
    EXPECT_EQ(test::error_message_of([&] { check_drain_ownership(runtime.home.path()); }), c.message) << c.label;
  }
}

}  // namespace
}  // namespace tarv
