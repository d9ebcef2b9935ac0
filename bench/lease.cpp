// The cost of the worker action `next`.
//
// 10,000 jobs of one worker, the finished ones with 20 KB reports; first with
// nothing due, then with 1,000 of them due. Two figures per case:
// - the store part (`lease_next_job`) beside a bare `claim_next_job`
//   transaction on the same store, alternating in the same run;
//   target: at most 3x the bare claim;
// - `next` end to end: a worker's POST /worker/next (the body the worker loop
//   sends) over loopback to `tarv run`, which asks the fake GitHub for the
//   pull request and a token before it answers; target: p50 under 10 ms.
// Each leased job is finished between rounds, outside the timing, so that the
// worker's concurrency never runs out.
// Last, 2,000 queued jobs that the store's reader refuses ahead of one good
// job: one `next` end to end (target: under 1 s) and the longest wait of
// GET /health meanwhile (target: at most 0.5 s).
//
// Usage: bench_lease
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "service/records.hpp"
#include "service/worker_api.hpp"
#include "store/job_lease.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/ids.hpp"
#include "util/time.hpp"

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kJobs = 10000;
constexpr int kDue = 1000;
constexpr int kRounds = 200;
constexpr const char* kRepo = "acme/widget";
constexpr const char* kWorker = "w1";
const std::string kToken = "bench-worker-token-0123456789abcdef0123456789";
const std::string kHead(40, 'a');

double milliseconds_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double p50(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

Json repo_record() {
  return Json{{"name", kRepo}, {"installation", 7}, {"worker", kWorker}, {"policy", "everyone"},
              {"authors", Json::array()}, {"enrolledAt", 1}};
}

// kJobs finished jobs on pull requests of their own, with the worker's record.
void fill_finished(Store& store) {
  const Json report = {{"summary", std::string(20 * 1024, 'r')}, {"findings", Json::array()}};
  const std::int64_t now = now_ms();
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      put_repo_record(c, repo_record());
      put_record(c, kWorkersKind, kWorker, Json{{"id", kWorker}, {kWorkerTokenDigestMember, worker_token_digest(kToken)}});
      for (int i = 0; i < kJobs; ++i) {
        const std::int64_t number = kJobs + i;
        const std::string id = random_hex_id();
        put_record(c, kJobsKind, id,
                   {{"id", id}, {"key", job_key(kRepo, static_cast<std::uint64_t>(number))}, {"repo", kRepo},
                    {"number", number}, {"head", kHead}, {"target", "main"}, {"worker", kWorker},
                    {"state", "completed"}, {"manual", false}, {"restart", false}, {"priority", 1},
                    {"resumeEpoch", 0}, {"createdAt", now}, {"updatedAt", now}, {"retries", 0}, {"nextAt", 0},
                    {"session", nullptr}, {"report", report}, {"trigger", "Pull request opened"}});
      }
    });
  });
}

// The oldest `due` finished jobs become queued again, on pull requests 1..due.
void make_due(Store& store, int due) {
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      auto stmt = c.prepare("SELECT id FROM records WHERE kind='jobs' ORDER BY rowid LIMIT ?");
      stmt.bind_all(due);
      std::int64_t number = 0;
      while (stmt.step()) {
        const std::string id = stmt.column_text(0);
        Json job = *select_record(c, kJobsKind, id);
        ++number;
        job["state"] = "queued";
        job["number"] = number;
        job["key"] = job_key(kRepo, static_cast<std::uint64_t>(number));
        job.erase("report");
        put_record(c, kJobsKind, id, job);
      }
    });
  });
}

// Back to "queued", so that every round finds the same store.
void requeue(Store& store, const std::optional<Json>& job) {
  if (job) update_job(store, json_str_field(*job, "id"), Json{{"state", "queued"}}, std::nullopt);
}

void store_part(Store& store, const char* label) {
  const Json worker = {{"id", kWorker}, {"defaults", {{"concurrency", 2}}}};
  const Json config = {{"worker", {{"concurrency", 2}}}};
  std::vector<double> lease, bare;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    std::optional<Json> leased = lease_next_job(store, worker, config, {});
    lease.push_back(milliseconds_since(start));
    requeue(store, leased);
    start = Clock::now();
    std::optional<Json> claimed =
        store.with_lock([](Connection& c) { return claim_next_job(c, kWorker, {}, {}); });
    bare.push_back(milliseconds_since(start));
    requeue(store, claimed);
  }
  const double lease_ms = p50(lease), bare_ms = p50(bare);
  fmt::print("{}: store part p50 {:.3f} ms, bare claim_next_job p50 {:.3f} ms, {:.2f}x (target <= 3x)\n", label,
             lease_ms, bare_ms, lease_ms / bare_ms);
}

// `tarv run` as the service of `home`, against the fake GitHub, on `port`.
std::unique_ptr<test::BackgroundTarv> start_service(const std::filesystem::path& home, test::FakeGitHub& github,
                                                    std::uint16_t port) {
  Json config = initial_config(home);
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  config["port"] = port;
  config["app"] = github.app_block();
  config["app"]["webhookSecret"] = "bench-webhook-secret";
  config["app"]["slug"] = "tarv-bench";
  config["worker"]["id"] = "local";
  config["catchUp"]["enabled"] = false;
  save_config(home, config);
  auto service = std::make_unique<test::BackgroundTarv>(
      std::vector<std::string>{"run"}, std::map<std::string, std::string>{{"TARV_HOME", home.string()},
                                                                          {"HOME", home.string()},
                                                                          {"PATH", "/usr/bin:/bin"},
                                                                          {"TARV_GITHUB_API_URL", github.url()}});
  if (!service->wait_for_output(" running. Press Ctrl-C to stop.\n")) {
    throw std::runtime_error("tarv run did not start: " + service->err());
  }
  return service;
}

void stop_service(test::BackgroundTarv& service) {
  service.signal(SIGTERM);
  if (service.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + service.err());
}

// What the worker loop sends: its defaults, its running jobs and saved sessions.
std::string next_request() {
  const std::string body =
      Json{{"defaults", {{"concurrency", 2}}}, {"active", Json::array()}, {"sessions", Json::object()}}.dump();
  return test::format_request("POST", "/worker/next", {{"Authorization", "Bearer " + kToken}}, body);
}

// `rounds` calls of `next` against `tarv run`; every leased job is finished
// through the store before the next call.
void end_to_end(const std::filesystem::path& home, test::FakeGitHub& github, int rounds, const char* label) {
  const std::uint16_t port = test::free_loopback_port();
  auto service = start_service(home, github, port);
  auto store = open_store(home / "service.sqlite");
  const std::string request = next_request();
  test::RawHttpConnection connection(port);
  std::vector<double> samples;
  int handed_out = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    connection.send(request);
    const auto response = connection.read_response();
    samples.push_back(milliseconds_since(start));
    if (response.status != 200) {
      throw std::runtime_error(fmt::format("next answered {}: {}", response.status, response.body));
    }
    const Json answer = Json::parse(response.body);
    if (answer.is_object()) {
      ++handed_out;
      update_job(*store, json_str_field(answer["job"], "id"), Json{{"state", "completed"}}, std::nullopt);
    }
  }
  stop_service(*service);
  fmt::print("{}: next end to end p50 {:.2f} ms over {} calls, {} jobs handed out (target p50 < 10 ms)\n", label,
             p50(samples), rounds, handed_out);
}

// kRefused queued jobs of the worker that the store's reader refuses (each
// value names another job than its row), stored ahead of one good job: one
// `next` against `tarv run`, which hands out the good job, and the longest
// wait of a GET /health sent again and again on another connection meanwhile.
void refused_rows_ahead(test::FakeGitHub& github) {
  constexpr int kRefused = 2000;
  test::TempDir home;
  {
    auto store = open_store(home.path() / "service.sqlite");
    store->with_lock([&](Connection& connection) {
      run_transaction(connection, [&](Connection& c) {
        put_repo_record(c, repo_record());
        put_record(c, kWorkersKind, kWorker,
                   Json{{"id", kWorker}, {kWorkerTokenDigestMember, worker_token_digest(kToken)}});
        const std::int64_t now = now_ms();
        const auto queued = [&](const std::string& id, std::int64_t number) {
          return Json{{"id", id}, {"key", job_key(kRepo, static_cast<std::uint64_t>(number))}, {"repo", kRepo},
                      {"number", number}, {"head", kHead}, {"target", "main"}, {"worker", kWorker},
                      {"state", "queued"}, {"manual", false}, {"restart", false}, {"priority", 1},
                      {"resumeEpoch", 0}, {"createdAt", now}, {"updatedAt", now}, {"retries", 0}, {"nextAt", 0},
                      {"session", nullptr}, {"trigger", "Pull request opened"}};
        };
        for (int i = 0; i < kRefused; ++i) put_record(c, kJobsKind, random_hex_id(), queued(random_hex_id(), i + 2));
        const std::string good = random_hex_id();
        put_record(c, kJobsKind, good, queued(good, 1));
      });
    });
  }
  const std::uint16_t port = test::free_loopback_port();
  auto service = start_service(home.path(), github, port);
  // Each /health call's start and end; those that end after `next` was sent
  // waited on the claim or ran beside it.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> health_calls;
  std::atomic<int> answered = 0;
  std::atomic<bool> claimed = false, health_failed = false;
  std::thread health([&] {
    test::RawHttpConnection connection(port, std::chrono::minutes(2));
    while (!claimed && !health_failed) {
      const auto start = Clock::now();
      try {
        connection.send(test::format_request("GET", "/health", {}, ""));
        health_failed = connection.read_response().status != 200;
      } catch (const std::exception&) {
        health_failed = true;
      }
      health_calls.emplace_back(start, Clock::now());
      ++answered;
    }
  });
  while (answered == 0 && !health_failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  test::RawHttpConnection connection(port, std::chrono::minutes(2));
  const auto start = Clock::now();
  connection.send(next_request());
  const auto response = connection.read_response();
  const double next_ms = milliseconds_since(start);
  claimed = true;
  health.join();
  stop_service(*service);
  if (health_failed) throw std::runtime_error("/health failed");
  if (response.status != 200 || !Json::parse(response.body).is_object()) {
    throw std::runtime_error(fmt::format("next answered {}: {}", response.status, response.body));
  }
  double worst_health = 0;
  int meanwhile = 0;
  for (const auto& [from, to] : health_calls) {
    if (to <= start) continue;
    worst_health = std::max(worst_health, std::chrono::duration<double, std::milli>(to - from).count());
    ++meanwhile;
  }
  fmt::print("{} refused rows ahead of one good job: next end to end {:.1f} ms (target < 1 s), "
             "worst /health wait {:.1f} ms over {} calls meanwhile (target <= 0.5 s)\n",
             kRefused, next_ms, worst_health, meanwhile);
}

int run() {
  test::TempDir home;
  test::FakeGitHub github;
  github.add_repo(kRepo, 7);
  for (int number = 1; number <= kDue; ++number) github.add_pull(kRepo, test::FakeGitHub::make_pull(number, kHead));

  const auto fill_start = Clock::now();
  {
    auto store = open_store(home.path() / "service.sqlite");
    fill_finished(*store);
    fmt::print("{} finished jobs with 20 KB reports written in {:.1f} s\n", kJobs, milliseconds_since(fill_start) / 1000);
    store_part(*store, "nothing due");
  }
  {
    // What one commit costs on this disk: `next` commits the worker record,
    // and when it hands out a job also the claim and the job's settings.
    auto store = open_store(home.path() / "service.sqlite");
    std::vector<double> commits;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      store->with_lock([&](Connection& c) { put_record(c, kStateKind, "bench", round); });
      commits.push_back(milliseconds_since(start));
    }
    fmt::print("one bare commit of a small record: p50 {:.2f} ms\n", p50(commits));
  }
  end_to_end(home.path(), github, kRounds, "nothing due");
  {
    auto store = open_store(home.path() / "service.sqlite");
    make_due(*store, kDue);
    store_part(*store, fmt::format("{} due of {}", kDue, kJobs).c_str());
  }
  // Each round hands out a due job and finishes it: fewer rounds than due jobs.
  end_to_end(home.path(), github, kRounds, fmt::format("{} due of {}", kDue, kJobs).c_str());
  refused_rows_ahead(github);
  return 0;
}

}  // namespace
}  // namespace tarv

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return tarv::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_lease: %s\n", e.what());
    return 1;
  }
}
