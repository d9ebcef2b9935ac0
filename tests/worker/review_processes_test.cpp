// The record of the reviews' processes: it follows this program's
// descendants, and a worker stops what an earlier run recorded before it
// leases anything.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <csignal>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async_support.hpp"
#include "process/child_process.hpp"
#include "process/process_tree.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "worker/review_processes.hpp"
#include "worker/worker_fixtures.hpp"
#include "worker/worker_loop.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True when the process has no readable stat entry or is a zombie. A killed child keeps its entry
// until its parent reaps it, so waiting for the entry to vanish could take forever.
bool gone(pid_t pid) {
  std::string stat;
  try {
    stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (const std::exception&) {
    return true;
  }
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // some, hence the search from the end. In "123 (sleep) Z 1" the last ')' is at index 10 and the
  // state at 12.
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// Builds a record entry in the form the worker writes: the pid as a number, the start time as a
// string. A shift other than 0 gives the entry of a different process with the same pid; a start
// of 5000 with shift 1 is written as "5001".
Json recorded(pid_t pid, std::uint64_t shift = 0) {
  const std::string start = process_start_time(static_cast<std::uint32_t>(pid)).value();
  return Json{{"pid", pid}, {"start", std::to_string(std::stoull(start) + shift)}};
}

std::unique_ptr<ChildProcess> start_shell(const asio::any_io_executor& executor, const std::string& script) {
  SpawnRequest request;
  request.program = "sh";
  request.args = {"-c", script};
  request.env = child_base_env();
  // Standard input is empty, so a script cannot block on or consume the input of the test run.
  request.null_stdin = true;
  return ChildProcess::start(executor, request);
}

TEST(ReviewProcesses, TheRecordFollowsThisProgramsDescendants) {
  test::TempDir home;
  const fs::path file = home / kReviewProcessesFile;
  ReviewProcessRecord record(home.path());
  // No child runs yet. An update with nothing to record leaves no file at all, not one with an
  // empty list.
  record.update();
  EXPECT_FALSE(fs::exists(file));
  test::run_async(
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // The shell starts sleep in the background, writes its pid and then waits. It therefore
        // stays alive as the parent, and sleep is a grandchild of this test, which a look at
        // direct children alone would miss.
        auto shell = start_shell(executor, "sleep 60 & echo $! > '" + (home / "child").string() + "'; wait");
        while (!fs::exists(home / "child") || test::read_file(home / "child").empty()) co_await test::pause_for(10ms);
        // The loop above also waits for content, because the shell creates the file before echo
        // writes to it. The number ends at the newline.
        const pid_t grandchild = std::stoi(test::read_file(home / "child"));
        record.update();
        Json expected{{"processes", Json::array({recorded(shell->pid()), recorded(grandchild)})}};
        // The record lists processes by ascending pid. A grandchild usually has the higher one,
        // but pids wrap round, so the expected order is taken from the numbers.
        if (grandchild < shell->pid()) std::swap(expected["processes"][0], expected["processes"][1]);
        EXPECT_EQ(read_json_file(file), expected);
        shell.reset();  // the group and the shell killed
        while (!gone(grandchild)) co_await test::pause_for(10ms);
        // With the last descendant gone, the update removes the file, so a later run finds nothing
        // to stop.
        record.update();
        EXPECT_FALSE(fs::exists(file));
      }(),
      30s);
}

TEST(ReviewProcesses, WhatAnEarlierRunLeftIsStoppedBeforeTheFirstLease) {
  test::WorkerHarness worker;
  // Short polling brings the first lease request soon after start-up, so a worker that leased too
  // early would be noticed.
  worker.context->timing.lease_poll_interval = 20ms;
  // How long a process may take to react to the interrupt before it is killed. The elapsed time
  // checked below is measured against this value.
  worker.context->timing.earlier_review_stop_grace = 1s;
  const fs::path home = worker.home.path();
  // The service's handler and the coroutine share these values, hence the atomics. A pid of 0
  // means not set yet.
  std::atomic<bool> leased_too_early = false;
  std::atomic<pid_t> watched[2] = {0, 0};
  // Looks at the watched processes at the moment of each lease request. Once set, the flag stays
  // set, so a violation at the first request is not hidden by later ones that are in order.
  worker.service.on("next", [&](const Json&) {
    for (auto& pid : watched) leased_too_early = leased_too_early || (pid != 0 && !gone(pid));
    return Json(nullptr);
  });
  test::run_async(
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // Deaf to SIGINT, with a child that is not recorded: both end only by the kill at the bound.
        auto deaf = start_shell(executor, "trap '' INT; sleep 60 & echo $! > '" + (home / "child").string() + "'; wait");
        // exec puts sleep in the shell's place, so the recorded pid is that of sleep itself and no
        // second process is left behind. It sets no trap, unlike the shell above.
        auto plain = start_shell(executor, "exec sleep 60");
        // Recorded with another start time: a process that merely reuses the id.
        auto other = start_shell(executor, "exec sleep 60");
        while (!fs::exists(home / "child") || test::read_file(home / "child").empty()) co_await test::pause_for(10ms);
        // An ignored signal stays ignored in child processes, so this sleep is deaf to SIGINT too.
        // Its pid is not put in the record below; it has to be found through the recorded shell.
        const pid_t child = std::stoi(test::read_file(home / "child"));
        // Stands in for the record of an earlier run. It must be written before the worker starts,
        // since start-up is when it is read.
        write_json_file(home / kReviewProcessesFile,
                        Json{{"processes", Json::array({recorded(deaf->pid()), recorded(plain->pid()),
                                                        recorded(other->pid(), 1)})}});
        // Set before start_worker, so the handler knows both pids at the very first lease request.
        watched[0] = deaf->pid();
        watched[1] = child;

        const auto start = std::chrono::steady_clock::now();
        co_await start_worker(worker.context);
        while (worker.service.bodies("next").empty()) co_await test::pause_for(10ms);
        // The deaf shell cannot end before the grace has run out, so a shorter time would mean it
        // was killed without its chance to stop.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(gone(deaf->pid()));
        EXPECT_TRUE(gone(child));
        EXPECT_TRUE(gone(plain->pid()));
        // The pid was in the record but the start time was off by one, so this process must
        // survive: a pid by itself does not identify a process.
        EXPECT_FALSE(gone(other->pid()));
        // The record goes once its processes are dealt with; otherwise the next start would work
        // through the same entries again.
        EXPECT_FALSE(fs::exists(home / kReviewProcessesFile));
        co_await stop_worker(worker.context);
      }(),
      60s);
  EXPECT_FALSE(leased_too_early);
}

// A Codex started shortly before the kill is in no record; it works in a
// review directory of this home with the HOME this worker gives Codex. Only
// a process of this user with both is taken for one, its HOME compared as a
// real path: an earlier run may have reached the home through a link or
// spelled it with "//". The provider home may have been removed since: the
// HOME then names the directory it was.
void stop_unrecorded_codex_before_the_first_lease(bool provider_home_kept) {
  // No record file is written in this scenario, so the processes can be found only by their
  // directory, HOME and user.
  test::WorkerHarness worker;
  worker.context->timing.lease_poll_interval = 20ms;
  worker.context->timing.earlier_review_stop_grace = 1s;
  const fs::path home = worker.home.path();
  const fs::path workspace = home / "reviews" / "r1" / "workspace";
  fs::create_directories(workspace);
  // Without the directory there is nothing at that path to resolve, yet the HOME of the first
  // three cases must still be recognised.
  if (provider_home_kept) fs::create_directory(home / "provider-home");
  test::TempDir elsewhere;
  // Gives the same home a second path, which one case uses to spell its HOME.
  fs::create_directory_symlink(home, elsewhere / "linked-home");
  constexpr uid_t kOtherUser = 65534;
  // The expected result stands beside the facts: stopped says whether the worker must have ended
  // the process by its first lease request.
  struct Case {
    const char* name;
    fs::path cwd;
    std::string home_variable;
    bool stopped;
    bool other_user = false;
  };
  // The first entry must remain one that is stopped, because the lease handler watches
  // children[0]. The last two each lack one mark, the HOME or the directory, and must be left
  // running.
  std::vector<Case> cases = {
      {"the review's Codex", workspace, (home / "provider-home").native(), true},
      {"its home through a link", workspace, (elsewhere / "linked-home" / "provider-home").native(), true},
      {"its home spelled with //", workspace, home.native() + "//provider-home", true},
      {"another HOME", workspace, (home / "other-home").native(), false},
      {"outside the reviews", home, (home / "provider-home").native(), false},
  };
  // As root, a process of another user with that HOME and directory.
  if (::getuid() == 0) cases.push_back({"another user's", workspace, (home / "provider-home").native(), false, true});
  std::atomic<bool> leased_too_early = false;
  std::atomic<pid_t> watched = 0;
  worker.service.on("next", [&](const Json&) {
    leased_too_early = leased_too_early || (watched != 0 && !gone(watched));
    return Json(nullptr);
  });
  // The newline in the search ties "Uid:" to the start of a line, and 5 is the length of both
  // together. The first number after it is the real user id; the conversion skips the tab and ends
  // at the next one. A process that cannot be read gives nullopt.
  const auto real_uid = [](pid_t pid) -> std::optional<uid_t> {
    try {
      const std::string status = test::read_file("/proc/" + std::to_string(pid) + "/status");
      return static_cast<uid_t>(std::stoul(status.substr(status.find("\nUid:") + 5)));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  test::run_async(
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // Holds the children until the checks are done. Destroying a ChildProcess kills it, which
        // would make a process look stopped by the worker.
        std::vector<std::unique_ptr<ChildProcess>> children;
        for (const Case& each : cases) {
          SpawnRequest request;
          request.program = "sleep";
          request.args = {"60"};
          if (each.other_user) {
            // setpriv changes the user and then becomes sleep under the same pid, so the pid taken
            // at the start stays valid.
            request.program = "/usr/bin/setpriv";
            request.args = {fmt::format("--reuid={}", kOtherUser), fmt::format("--regid={}", kOtherUser),
                            "--clear-groups", "sleep", "60"};
          }
          request.env = child_base_env();
          // HOME and the working directory are the two marks under test; command and arguments are
          // the same for this user's cases, so they cannot decide the outcome.
          request.env["HOME"] = each.home_variable;
          request.cwd = each.cwd;
          request.null_stdin = true;
          children.push_back(ChildProcess::start(executor, request));
          // Until it has changed user, it is this user's.
          while (each.other_user && real_uid(children.back()->pid()) != kOtherUser) co_await test::pause_for(10ms);
        }
        // Published only after all children run, and before the worker starts to lease.
        watched = children[0]->pid();
        co_await start_worker(worker.context);
        while (worker.service.bodies("next").empty()) co_await test::pause_for(10ms);
        for (std::size_t i = 0; i < cases.size(); ++i) {
          // Checks both directions: the marked processes are gone, and the others are still alive
          // after the worker's clean-up.
          EXPECT_EQ(gone(children[i]->pid()), cases[i].stopped) << cases[i].name;
        }
        co_await stop_worker(worker.context);
      }(),
      60s);
  EXPECT_FALSE(leased_too_early);
}

TEST(ReviewProcesses, AnEarlierReviewsCodexTheRecordMissedIsStoppedBeforeTheFirstLease) {
  // The provider home exists, so its path can be resolved in full.
  stop_unrecorded_codex_before_the_first_lease(true);
}

TEST(ReviewProcesses, AnEarlierReviewsCodexIsStoppedThoughItsProviderHomeIsGone) {
  // The provider home is missing when the worker starts, so its last component can be compared by
  // name only.
  stop_unrecorded_codex_before_the_first_lease(false);
}

// The rule itself, fed the facts of processes no test could start without
// root: another user's process in a review directory with the provider home
// as HOME is never taken for this home's Codex.
TEST(ReviewProcesses, AReviewsCodexIsTheUsersWithinTheReviewsWithTheProviderHome) {
  test::TempDir home;
  fs::create_directories(home / "reviews" / "r1" / "workspace");
  test::TempDir elsewhere;
  // A second route to the same home, for a HOME that differs as text but leads to the same
  // directory.
  fs::create_directory_symlink(home.path(), elsewhere / "linked-home");
  // Working directories as the kernel names them.
  const fs::path real_home = fs::canonical(home.path());
  const fs::path workspace = real_home / "reviews" / "r1" / "workspace";
  const uid_t own = ::getuid();
  // Picks an id that differs from the user's own even when the tests run as 65534; otherwise the
  // foreign cases would describe the same user.
  const uid_t foreign = own == 65534 ? 65533 : 65534;
  // Built from the home's path as given, not from its canonical form, the way an ordinary HOME
  // value may be spelled.
  const std::string provider_home = (home / "provider-home").native();
  struct Case {
    const char* name;
    uid_t uid;
    fs::path cwd;
    // nullopt is a process without HOME, which differs from one whose HOME is empty. Both are
    // refused.
    std::optional<std::string> home_variable;
    bool taken_with_provider_home;
    bool taken_without_provider_home;
  };
  // The directory test goes by path components: "reviews-old" begins with the same letters as
  // "reviews" but is not inside it. HOME must be the provider home itself, so neither its parent
  // nor a directory below it will do. In each row both columns agree, so removing the provider
  // home must not change a verdict.
  const std::vector<Case> cases = {
      {"this user's Codex", own, workspace, provider_home, true, true},
      {"another user's", foreign, workspace, provider_home, false, false},
      {"another user's at the reviews", foreign, real_home / "reviews", provider_home, false, false},
      {"in the reviews themselves", own, real_home / "reviews", provider_home, true, true},
      {"outside the reviews", own, real_home, provider_home, false, false},
      {"in a directory named like them", own, real_home / "reviews-old" / "r1", provider_home, false, false},
      {"elsewhere", own, fs::canonical(elsewhere.path()), provider_home, false, false},
      {"HOME through a link", own, workspace, (elsewhere / "linked-home" / "provider-home").native(), true, true},
      {"HOME with // and a trailing /", own, workspace, home.path().native() + "//provider-home/", true, true},
      {"HOME with ..", own, workspace, (home / "reviews" / ".." / "provider-home").native(), true, true},
      {"another HOME", own, workspace, (home / "other-home").native(), false, false},
      {"the home as HOME", own, workspace, home.path().native(), false, false},
      {"a HOME below it", own, workspace, provider_home + "/.config", false, false},
      {"a relative HOME", own, workspace, "provider-home", false, false},
      {"an empty HOME", own, workspace, "", false, false},
      {"no HOME", own, workspace, std::nullopt, false, false},
  };
  // The pass with the directory comes first, and the second removes it. That also leaves the path
  // free for the link made after the loop.
  for (const bool kept : {true, false}) {
    if (kept) fs::create_directory(provider_home);
    if (!kept) fs::remove(provider_home);
    // Computed anew in each pass, after the directory was made or removed, because the marks
    // depend on what is on disk.
    const ReviewCodexMarks marks = review_codex_marks(home.path(), own);
    for (const Case& each : cases) {
      // The facts are handed in directly, so no process has to be started and another user's can
      // be described without root.
      const ProcessFacts facts{each.uid, each.cwd, each.home_variable};
      EXPECT_EQ(is_review_codex(facts, marks), kept ? each.taken_with_provider_home : each.taken_without_provider_home)
          << each.name << (kept ? "" : ", the provider home gone");
    }
  }
  // The provider home a link elsewhere: what Codex reached through it.
  fs::create_directory(elsewhere / "target");
  fs::create_directory_symlink(elsewhere / "target", provider_home);
  // Taken after the link exists, so they can cover both the link's path and the directory it leads
  // to.
  const ReviewCodexMarks marks = review_codex_marks(home.path(), own);
  EXPECT_TRUE(is_review_codex({own, workspace, provider_home}, marks));
  // A process may carry the resolved directory as its HOME instead of the link. Both lead to the
  // same place and must be recognised.
  EXPECT_TRUE(is_review_codex({own, workspace, (elsewhere / "target").native()}, marks));
  // The link widens what counts as the provider home, not whose processes count: another user's is
  // still refused.
  EXPECT_FALSE(is_review_codex({foreign, workspace, provider_home}, marks));
}

}  // namespace
}  // namespace tarv
