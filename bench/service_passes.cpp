// The cost of the service's background passes.
//
// 1. Idle: a store with 1,000, 10,000 and 50,000 jobs in mixed states (20 KB
//    reports) over 1,000 pull requests whose status comments are current; one
//    Events plus Publications pass beside one bare scan of the jobs, in the
//    same run. Target: at most 3x the scan, and no GitHub call.
// 2. Busy: 1,000 pending pull_request events for distinct pull requests
//    against the fake GitHub; jobs per second beside the bare token plus
//    pull-request round trips to the same fake. Target: at least half.
//
// Usage: bench_service_passes [idle|busy]   (both by default)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <sqlite3.h>

#include "async_support.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "service/event_processing.hpp"
#include "service/publication.hpp"
#include "service/records.hpp"
#include "service/service_loop.hpp"
#include "service/service_state.hpp"
#include "service/status_comments.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using Seconds = std::chrono::duration<double>;

template <class Fn>
double timed(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Answers the status writes of the set-up pass and counts every call, so that
// the idle pass can show that it made none.
class CountingGitHub final : public GitHubApi {
 public:
  int calls = 0;
  Task<Json> send_github_request(std::string, std::string, std::string, std::optional<Json>) override {
    ++calls;
    co_return Json();
  }
  Task<std::string> create_publish_token(Json) override {
    ++calls;
    co_return "token";
  }
  Task<std::string> create_read_token(Json) override {
    ++calls;
    co_return "token";
  }
  Task<Json> get_pull_request(Json, std::int64_t, std::string) override {
    ++calls;
    co_return Json();
  }
  Task<std::vector<Json>> list_open_pull_requests(Json, std::string) override {
    ++calls;
    co_return std::vector<Json>();
  }
  Task<std::vector<Json>> list_issue_comments(Json, std::uint64_t, std::string) override {
    ++calls;
    co_return std::vector<Json>();
  }
  Task<std::vector<Json>> list_pull_reviews(Json, std::uint64_t, std::string) override {
    ++calls;
    co_return std::vector<Json>();
  }
  Task<std::int64_t> fetch_app_identity() override {
    ++calls;
    co_return 1;
  }
  Task<Json> get_repo_installation(std::string) override {
    ++calls;
    co_return Json::object();
  }
  Task<Json> upsert_status_comment(Json, std::uint64_t number, std::string, std::string, std::int64_t,
                                   std::optional<std::uint64_t>) override {
    ++calls;
    co_return Json{{"id", number}};
  }
  Task<Json> create_review(Json, std::uint64_t, std::string, std::string, std::string, Json) override {
    ++calls;
    co_return Json::object();
  }
  Task<void> redeliver_failed_deliveries() override {
    ++calls;
    co_return;
  }
};

constexpr int kKeys = 1000;
constexpr int kRepos = 10;

std::string repo_name(int index) { return fmt::format("acme/repo-{}", index % kRepos); }

void fill_store(Store& store, int jobs, std::int64_t now) {
  static const char* const kStates[] = {"completed", "superseded", "cancelled", "paused", "queued", "reviewing"};
  const Json report = {{"summary", std::string(20 * 1024, 'r')}, {"findings", Json::array()}};
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      for (int r = 0; r < kRepos; ++r) {
        put_repo_record(c, {{"name", repo_name(r)}, {"installation", 7}, {"worker", "local"},
                            {"policy", "everyone"}, {"authors", Json::array()}});
      }
      for (int i = 0; i < jobs; ++i) {
        const int key_index = i % kKeys;
        const std::int64_t number = key_index / kRepos + 1;
        const std::string repo = repo_name(key_index);
        const std::string id = random_hex_id();
        // The oldest jobs of a key are finished; its newest may be anything.
        const bool newest = i + kKeys >= jobs;
        const char* state = newest ? kStates[i % 6] : kStates[i % 3];
        put_record(c, kJobsKind, id,
                   {{"id", id}, {"key", job_key(repo, static_cast<std::uint64_t>(number))}, {"repo", repo},
                    {"number", number}, {"head", std::string(40, 'a')}, {"target", "main"}, {"worker", "local"},
                    {"state", state}, {"manual", false}, {"restart", false}, {"priority", 1}, {"resumeEpoch", 0},
                    {"createdAt", now}, {"updatedAt", now}, {"retries", 0}, {"nextAt", 0}, {"session", nullptr},
                    {"report", report}, {"trigger", "Pull request opened"}});
      }
    });
  });
}

double bare_scan(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM records WHERE kind='jobs'", -1, &stmt, nullptr);
  std::size_t bytes = 0;
  const double seconds = timed([&] {
    while (sqlite3_step(stmt) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0));
  });
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (bytes == 0) std::fprintf(stderr, "empty scan\n");
  return seconds;
}

void idle_passes(const std::filesystem::path& dir) {
  for (int jobs : {1000, 10000, 50000}) {
    const auto path = dir / fmt::format("idle-{}.sqlite", jobs);
    const std::int64_t now = now_ms();
    auto github = std::make_shared<CountingGitHub>();
    auto state = std::make_shared<ServiceState>();
    state->config = {{"app", {{"botId", 9001}}}};
    state->github = github;
    state->clock = [now] { return now; };
    state->store = open_store(path, state->clock);
    fill_store(*state->store, jobs, now);
    // The set-up pass writes every status comment once; the timed one finds
    // them all current.
    test::run_async(process_pending_events(state), std::chrono::minutes(10));
    github->calls = 0;
    const double scan = bare_scan(path);
    const double pass = timed([&] {
      test::run_async(process_pending_events(state), std::chrono::minutes(10));
      test::run_async(run_publication_stage(state), std::chrono::minutes(10));
    });
    const double scan_after = bare_scan(path);
    if (std::getenv("BENCH_DETAIL")) {
      fmt::print("  events pass {:.1f} ms (status step {:.1f} ms), publications pass {:.1f} ms\n",
                 timed([&] { test::run_async(process_pending_events(state)); }) * 1000,
                 timed([&] { test::run_async(update_status_comments(state)); }) * 1000,
                 timed([&] { test::run_async(run_publication_stage(state)); }) * 1000);
      fmt::print("  sweep {:.1f} ms, key listing {:.1f} ms, newest job of each key x1000 {:.1f} ms\n",
                 timed([&] { sweep_lost_workers(*state); }) * 1000,
                 timed([&] { state->store->with_lock([](Connection& c) { return select_job_keys(c); }); }) * 1000,
                 timed([&] { for (int k = 0; k < kKeys; ++k) find_job_summary_by_key(*state->store, job_key(repo_name(k), k / kRepos + 1)); }) * 1000);
    }
    const double best_scan = std::min(scan, scan_after);
    fmt::print("{:>6} jobs: Events+Publications pass {:.1f} ms, bare scan {:.1f} ms, {:.2f}x (target <= 3x), "
               "GitHub calls {}\n",
               jobs, pass * 1000, best_scan * 1000, pass / best_scan, github->calls);
  }
}

void busy_pass(const std::filesystem::path& dir) {
  constexpr int kEvents = 1000;
  test::FakeGitHub fake;
  setenv("TARV_GITHUB_API_URL", fake.url().c_str(), 1);
  fake.add_repo("acme/widget", 7);
  for (int number = 1; number <= kEvents; ++number) fake.add_pull("acme/widget", test::FakeGitHub::make_pull(number));
  Json app = fake.app_block();
  auto client = std::make_shared<GitHubClient>(app);
  const Json repo = {{"name", "acme/widget"}, {"installation", 7}, {"worker", "local"}, {"policy", "everyone"},
                     {"authors", Json::array()}};

  // Bare: a token and the pull request, per pull request, on the same client.
  auto bare = [&]() -> boost::asio::awaitable<void> {
    for (int number = 1; number <= kEvents; ++number) {
      const std::string token = co_await client->create_publish_token(repo);
      co_await client->get_pull_request(repo, number, token);
    }
  };
  const double bare_seconds = timed([&] { test::run_async(bare(), std::chrono::minutes(10)); });

  auto state = std::make_shared<ServiceState>();
  app.erase("botId");  // jobs only: no status comments in this pass
  state->config = {{"app", app}};
  state->github = client;
  state->store = open_store(dir / "busy.sqlite", state->clock);
  state->store->with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      put_repo_record(c, repo);
      for (int number = 1; number <= kEvents; ++number) {
        insert_delivery(c, fmt::format("d-{}", number),
                        {{"type", "pull_request"}, {"repo", "acme/widget"}, {"number", number},
                         {"action", "opened"}});
      }
    });
  });
  const double pass_seconds = timed([&] { test::run_async(process_pending_events(state), std::chrono::minutes(10)); });
  const auto jobs = list_records(*state->store, kJobsKind).size();
  const double bare_rate = kEvents / bare_seconds;
  const double job_rate = static_cast<double>(jobs) / pass_seconds;
  fmt::print("{} pull_request events: {} jobs, {:.0f} jobs/s; bare token+pull request {:.0f}/s; {:.2f} of bare "
             "(target >= 0.5)\n",
             kEvents, jobs, job_rate, bare_rate, job_rate / bare_rate);
  unsetenv("TARV_GITHUB_API_URL");
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  try {
    tarv::test::TempDir dir;
    if (part != "busy") tarv::idle_passes(dir.path());
    if (part != "idle") tarv::busy_pass(dir.path());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service_passes: %s\n", e.what());
    return 1;
  }
  return 0;
}
