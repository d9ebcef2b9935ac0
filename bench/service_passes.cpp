// The cost of the service's background passes.
//
// 1. Idle: histories of 1,000, 20,000 and 100,000 reviewed pull requests
//    (current status comments), each without and with 50,000 events held
//    back behind one that is not due. The idle Events plus Publications pass
//    in this process (median of 50; target <= 2 ms and <= 1.5x its 1,000
//    figure, no GitHub call), then `tarv run` on the same home: its idle CPU
//    (target <= 1 % of a core) and GET /health p99 (target <= 5 ms).
// 2. Busy: 1,000 pending pull_request events for distinct pull requests
//    against the fake GitHub; jobs per second beside the bare token plus
//    pull-request round trips to the same fake. Target: at least half.
//
// 3. Marked: the first passes over a store whose every key is marked (each
//    store upgraded to the marks), 1,000 / 100,000 / 1,000,000 reviewed pull
//    requests and 50,000 held-back events, `tarv run` against the fake
//    GitHub: the longest GET /health stall until every key settled (target
//    <= 100 ms) and when it came, webhooks sent while the keys settle until
//    each is a queued job (target <= 1.5 s), and how long the settling takes.
//
// 4. Commands: the same histories with the 50,000 held-back events, every
//    status comment current and ten queued jobs; `tarv run` against the fake
//    GitHub (bench/service_commands.hpp): restart -> first /health (target
//    <= 1 s), `tarv status` (<= 300 ms; its JSON <= 2 MB), a `closed` webhook
//    -> its job cancelled (<= 1.5 s), `tarv pause` and `tarv catch-up` (all,
//    one repository; <= 300 ms), the longest /health stall during each
//    (<= 50 ms); each within 2x its 1,000 figure.
//
// 5. History: 100,000 / 1,000,000 jobs finished by the worker "busy" within
//    two retention periods, 43.8 % of them between one and two periods ago
//    with their report still stored (due for pruning), a worker "idle" with
//    none, and one pull request with 100,000 superseded jobs besides;
//    `tarv run` against the fake GitHub, GET /health every 2 ms:
//    - spawn -> first /health with the reports due (target <= 1 s), then how
//      long the first pruning pass takes and the longest /health stall in it;
//    - the busy worker's POST /worker/maintenance (target <= 3 s, longest
//      stall <= 100 ms) and its size; the idle worker's (target <= 50 ms);
//    - a push on the long pull request (a `synchronize` webhook) until its job
//      is queued: the longest stall (target <= 10 ms); then POST
//      /admin/catch-up of its repository (target <= 100 ms) and its stall,
//      and that of a pull request whose current review is the oldest of
//      100,000 jobs (the whole history walked, a window at a time);
//    - the same store as the build before the status marks left it: spawn ->
//      first /health (target <= 1 s), then until every key is marked.
//
// 6. Stream: the same histories, `tarv run` pinned to four CPUs (the bench on
//    the others), its first pruning pass without and then, on a copy of the
//    same store, with a signed `pull_request` webhook of a new pull request
//    every 50 ms, each on its own connection, from the first /health until
//    the pass ends; then the pruned store as the build before the marks left
//    it, the same two runs until every key is marked. Per pass: its time
//    with the stream (target <= 2x without); webhooks sent, answered 202 and
//    recorded (target: all), p50/p99/max latency (targets p99 <= 250 ms, max
//    <= 1 s); a few times in the pass the busy worker's POST
//    /worker/maintenance (target <= 3 s) and `tarv status` (<= 1 s), their
//    longest.
//
// Usage: bench_service_passes [idle|busy|marked [KEYS]|commands|history [JOBS]|stream [JOBS]]   (all by default)
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/raw_http.hpp"
#include "github_payload.hpp"
#include "github/origins.hpp"
#include "process_memory.hpp"
#include "service_commands.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "service/event_processing.hpp"
#include "service/publication.hpp"
#include "service/records.hpp"
#include "service/service_loop.hpp"
#include "service/worker_api.hpp"
#include "service/service_state.hpp"
#include "service/status_comments.hpp"
#include "store/event_queue.hpp"
#include "store/job_state_sql.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/ids.hpp"
#include "util/secret.hpp"
#include "util/json_file.hpp"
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

constexpr int kRepos = 10;
constexpr int kHeldBack = 50000;

std::string repo_name(int index) { return fmt::format("acme/repo-{}", index % kRepos); }

// The history of `keys` reviewed pull requests (a completed job each, its
// report pruned by retention, and the record of its current status comment),
// and optionally 50,000 events of one repository held back behind a first
// event that is not due for a day.
void fill_store(Store& store, int keys, bool held_back, std::int64_t now) {
  store.with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      for (int r = 0; r < kRepos; ++r) {
        put_repo_record(c, {{"name", repo_name(r)}, {"installation", 7}, {"worker", "local"},
                            {"policy", "everyone"}, {"authors", Json::array()}});
      }
      for (int i = 0; i < keys; ++i) {
        const std::int64_t number = i / kRepos + 1;
        const std::string repo = repo_name(i);
        const std::string key = job_key(repo, static_cast<std::uint64_t>(number));
        const std::string id = random_hex_id();
        const Json job = {{"id", id}, {"key", key}, {"repo", repo}, {"number", number},
                          {"head", std::string(40, 'a')}, {"target", "main"}, {"worker", "local"},
                          {"state", "completed"}, {"manual", false}, {"restart", false}, {"priority", 1},
                          {"resumeEpoch", 0}, {"createdAt", now}, {"updatedAt", now}, {"retries", 0},
                          {"nextAt", 0}, {"session", nullptr}, {"trigger", "Pull request opened"},
                          {"reviewUrl", "https://github.com/" + repo + "/pull/" + std::to_string(number)}};
        put_record(c, kJobsKind, id, job);
        put_record(c, kStatusKind, key,
                   {{"id", i + 1}, {"body", render_status_body(job, github_web_origin())}, {"state", "completed"},
                    {"trigger", "Pull request opened"}, {"head", job["head"]}, {"updatedAt", now}});
      }
      if (!held_back) return;
      const Json event = {{"type", "pull_request"}, {"repo", repo_name(0)}, {"number", 1}, {"action", "opened"}};
      insert_delivery(c, "first", event);
      reschedule_event(c, pending_event_at(c, last_event_row(c)).value(), now + 86'400'000);
      for (int n = 0; n < kHeldBack; ++n) insert_delivery(c, fmt::format("later-{}", n), event);
    });
  });
}

struct IdleFigures {
  double pass_ms = 0;       // median of the idle Events plus Publications passes
  double pass_max_ms = 0;
  std::int64_t steps = 0;   // SQLite steps of one idle pass
  double cpu_percent = 0;   // of one core, `tarv run` idle
  double health_p99_ms = 0;
};

// The passes in this process on the store at `path`, with a GitHub that
// only counts calls; the first pass settles the keys that filling marked.
void time_idle_passes(const std::filesystem::path& path, int keys, bool held_back, IdleFigures& figures) {
  const std::int64_t now = now_ms();
  auto github = std::make_shared<CountingGitHub>();
  auto state = std::make_shared<ServiceState>();
  state->config = {{"app", {{"botId", 9001}}}};
  state->github = github;
  state->clock = [now] { return now; };
  state->store = open_store(path, state->clock);
  fill_store(*state->store, keys, held_back, now);
  // Passes until every key that filling marked is settled.
  const auto marked = [&] {
    return state->store->with_lock([](Connection& c) {
      auto count = c.prepare("SELECT COUNT(*) FROM status_marks");
      return count.step() ? count.column_int64(0) : 0;
    });
  };
  while (marked() > 0) test::run_async(process_pending_events(state), std::chrono::minutes(10));
  github->calls = 0;
  std::vector<double> times;
  for (int n = 0; n < 50; ++n) {
    const std::int64_t steps_before = state->store->with_lock([](Connection& c) { return c.statement_steps(); });
    times.push_back(timed([&] {
      test::run_async(process_pending_events(state));
      test::run_async(run_publication_stage(state));
    }) * 1000);
    figures.steps = state->store->with_lock([](Connection& c) { return c.statement_steps(); }) - steps_before;
  }
  std::sort(times.begin(), times.end());
  figures.pass_ms = times[times.size() / 2];
  figures.pass_max_ms = times.back();
  if (github->calls != 0) fmt::print("  unexpected: {} GitHub calls in idle passes\n", github->calls);
}

// The configuration of a service alone on loopback with the App; gives its
// port.
std::uint16_t save_service_config(const std::filesystem::path& home, Json app) {
  Json config = initial_config(home);
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  const std::uint16_t port = test::free_loopback_port();
  config["port"] = port;
  // Where `tarv status` finds it.
  config["serviceUrl"] = fmt::format("http://127.0.0.1:{}", port);
  config["catchUp"]["enabled"] = false;
  config["app"] = std::move(app);
  save_config(home, config);
  return port;
}

// `tarv run` on the home: its CPU over 10 s of idling, then GET /health every
// 5 ms for 5 s.
void measure_running_service(const std::filesystem::path& home, IdleFigures& figures) {
  // An App that cannot be reached: an idle service makes no call anyway.
  const std::uint16_t port = save_service_config(
      home, {{"id", 1}, {"pem", "unused"}, {"webhookSecret", "bench"}, {"slug", "bench"}, {"botId", 2}});
  test::BackgroundTarv service({"run"}, {{"TARV_HOME", home.string()},
                                         {"HOME", home.string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"TARV_GITHUB_API_URL", fmt::format("http://127.0.0.1:{}", test::free_loopback_port())}});
  if (!service.wait_for_output("Tarv service running. Press Ctrl-C to stop.\n")) {
    throw std::runtime_error("tarv run did not start: " + service.err());
  }
  // Past the start-up work (the first retention pass included).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double cpu_before = bench::cpu_seconds(service.pid());
  const auto window = std::chrono::seconds(10);
  std::this_thread::sleep_for(window);
  figures.cpu_percent = (bench::cpu_seconds(service.pid()) - cpu_before) * 100.0 / Seconds(window).count();
  std::vector<double> latencies;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    const double took = timed([&] {
      auto answer = test::http_exchange(port, "GET", "/health");
      if (answer.status != 200) throw std::runtime_error("GET /health answered " + std::to_string(answer.status));
    });
    latencies.push_back(took * 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::sort(latencies.begin(), latencies.end());
  figures.health_p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  service.signal(SIGTERM);
  if (service.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + service.err());
}

void idle_passes() {
  double first_size_ms[2] = {0, 0};
  for (int keys : {1000, 20000, 100000}) {
    for (bool held_back : {false, true}) {
      test::TempDir home;
      IdleFigures figures;
      time_idle_passes(home.path() / "service.sqlite", keys, held_back, figures);
      measure_running_service(home.path(), figures);
      double& base = first_size_ms[held_back ? 1 : 0];
      if (base == 0) base = figures.pass_ms;
      fmt::print("{:>6} reviewed PRs, {:>5} held-back events: idle pass {:.3f} ms (max {:.3f}; {:.2f}x the "
                 "1,000 figure; target <= 2 ms, <= 1.5x), {} SQLite steps; idle service CPU {:.2f} % of a core "
                 "(target <= 1 %); GET /health p99 {:.2f} ms (target <= 5 ms)\n",
                 keys, held_back ? kHeldBack : 0, figures.pass_ms, figures.pass_max_ms, figures.pass_ms / base,
                 figures.steps, figures.cpu_percent, figures.health_p99_ms);
      std::fflush(stdout);
    }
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

// A count from the store at `path`, read beside the running service.
std::int64_t count_rows(const std::filesystem::path& path, const std::string& sql, const std::string& value = "") {
  Connection connection(path.string(), SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(connection.handle(), 5000);
  auto stmt = connection.prepare(sql);
  if (!value.empty()) stmt.bind(1, value);
  return stmt.step() ? stmt.column_int64(0) : 0;
}

// One `tarv run` on a store of `keys` reviewed pull requests upgraded to the
// marks (every key marked):
// GET /health every 2 ms from the start until every key settled, and a
// webhook each second of the first ten while they settle.
void marked_store(int keys) {
  constexpr int kWebhooks = 10;
  const std::string secret = "bench-webhook-secret";
  test::TempDir home;
  const std::filesystem::path path = home.path() / "service.sqlite";
  const double fill_s = timed([&] {
    auto store = open_store(path);
    fill_store(*store, keys, true, now_ms());
    // A store of the build before the marks: the service's open marks every
    // key, as an upgrade does.
    store->with_lock([](Connection& connection) {
      run_transaction(connection, [](Connection& c) {
        std::vector<std::string> triggers;
        {
          auto names = c.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND sql LIKE '%status_marks%'");
          while (names.step()) triggers.push_back(names.column_text(0));
        }
        for (const std::string& name : triggers) c.exec("DROP TRIGGER \"" + name + "\"");
        c.exec("DROP TABLE status_marks");
      });
    });
  });
  test::FakeGitHub github;
  for (int r = 0; r < kRepos; ++r) github.add_repo(repo_name(r), 7);
  const std::int64_t first_number = keys / kRepos + 100;
  const std::string repo = repo_name(1);
  for (int n = 0; n < kWebhooks; ++n) github.add_pull(repo, test::FakeGitHub::make_pull(first_number + n));
  Json app = github.app_block();
  app["webhookSecret"] = secret;
  app["slug"] = "bench";
  const std::uint16_t port = save_service_config(home.path(), app);
  const auto spawned = std::chrono::steady_clock::now();
  test::BackgroundTarv service({"run"}, {{"TARV_HOME", home.path().string()},
                                         {"HOME", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"TARV_GITHUB_API_URL", github.url()}});
  if (!service.wait_for_output("Tarv service running. Press Ctrl-C to stop.\n", std::chrono::minutes(5))) {
    throw std::runtime_error("tarv run did not start: " + service.err());
  }
  const auto started = std::chrono::steady_clock::now();
  const double start_s = Seconds(started - spawned).count();
  bench::HealthWatch watch(port);
  // Settled: no key waits for its first look (a deferred write of a webhook's
  // job is due later and does not count).
  std::atomic<double> settled_s{-1};
  std::atomic<bool> stop_polling{false};
  std::thread settle_poll([&] {
    const std::string marks_sql = "SELECT EXISTS(SELECT 1 FROM status_marks WHERE due=0)";
    while (!stop_polling && std::chrono::steady_clock::now() - started < std::chrono::minutes(30)) {
      if (count_rows(path, marks_sql) == 0) {
        settled_s = Seconds(std::chrono::steady_clock::now() - started).count();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const std::string queued_sql =
      "SELECT COUNT(*) FROM records INDEXED BY jobs_key WHERE kind='jobs' AND json_extract(value,'$.key')=?1 AND "
      "json_extract(value,'$.state')='queued'";
  // Into the first pass (one period after the start), then one a second.
  std::vector<double> queued_ms;
  for (int n = 0; n < kWebhooks; ++n) {
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1200 + 1000 * n));
    const std::int64_t number = first_number + n;
    const Json payload = {{"action", "opened"},
                          {"number", number},
                          {"pull_request", test::FakeGitHub::make_pull(number)},
                          {"repository", {{"full_name", repo}}},
                          {"installation", {{"id", 7}}}};
    const std::string body = payload.dump();
    const auto sent = bench::CommandClock::now();
    test::RawHttpConnection connection(port, std::chrono::minutes(1));
    connection.send(test::format_request(
        "POST", "/webhooks/github", bench::pull_request_headers(secret, fmt::format("marked-{}-{}", keys, n), body),
        body));
    if (connection.read_response().status != 202) throw std::runtime_error("the webhook was not accepted");
    const std::string key = job_key(repo, static_cast<std::uint64_t>(number));
    bench::wait_until([&] { return count_rows(path, queued_sql, key) > 0; }, std::chrono::minutes(5));
    queued_ms.push_back(bench::elapsed_ms(sent));
  }
  settle_poll.join();
  stop_polling = true;
  const double stall_ms = watch.longest();
  const double stall_at_s = Seconds(watch.longest_sent() - started).count();
  service.signal(SIGTERM);
  if (service.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + service.err());
  std::sort(queued_ms.begin(), queued_ms.end());
  fmt::print("{:>7} reviewed PRs, every key marked (filled in {:.0f} s; running {:.1f} s after the spawn): longest "
             "/health stall {:.1f} ms, {:.1f} s after the start (target <= 100 ms); webhook -> queued job, one a second from 1.2 s: median {:.0f} ms, "
             "max {:.0f} ms (target <= 1,500 ms); all keys settled {:.1f} s after the start, {:.0f} keys/s "
             "(-1: not within 30 min)\n",
             keys, fill_s, start_s, stall_ms, stall_at_s, queued_ms[queued_ms.size() / 2], queued_ms.back(), settled_s.load(),
             settled_s > 0 ? keys / settled_s : 0.0);
  std::fflush(stdout);
}

void marked_stores(const std::vector<int>& sizes) {
  for (int keys : sizes) marked_store(keys);
}

void commands() {
  constexpr std::int64_t kFirst = 1'000'000;  // above every number of the history
  std::optional<bench::CommandFigures> base;
  for (int keys : {1000, 20000, 100000}) {
    test::TempDir home;
    test::FakeGitHub fake;
    for (int r = 0; r < kRepos; ++r) fake.add_repo(repo_name(r), 7);
    const std::string repo = repo_name(1);
    Json closed = test::FakeGitHub::make_pull(kFirst);
    closed["state"] = "closed";
    fake.add_pull(repo, closed);
    for (int n = 1; n < 10; ++n) fake.add_pull(repo, test::FakeGitHub::make_pull(kFirst + n));
    {
      auto store = open_store(home.path() / "service.sqlite");
      fill_store(*store, keys, true, now_ms());
      store->with_lock([&](Connection& connection) {
        run_transaction(connection, [&](Connection& c) {
          for (int n = 0; n < 10; ++n) {
            const std::string id = fmt::format("open-{}", n + 1);
            put_record(c, kJobsKind, id,
                       {{"id", id}, {"key", job_key(repo, kFirst + n)}, {"repo", repo}, {"number", kFirst + n},
                        {"head", std::string(40, '1')}, {"target", "main"}, {"author", "octocat"},
                        {"worker", "local"}, {"state", "queued"}, {"createdAt", now_ms()}, {"updatedAt", now_ms()}});
          }
          // Every status comment is current, as after the passes settled them.
          c.execute("DELETE FROM status_marks");
        });
      });
    }
    const bench::CommandFigures f = bench::time_commands(home.path(), fake, repo, kFirst, closed);
    if (!base) base = f;
    auto ratio = [](double value, double first) { return first > 0 ? value / first : 0.0; };
    fmt::print("{:>6} reviewed PRs, {} held-back events:\n"
               "  restart -> first /health {:.0f} ms ({:.2f}x; target <= 1000 ms)\n"
               "  tarv status {:.0f} ms ({:.2f}x; target <= 300 ms), /health stall {:.1f} ms; --format json {} bytes "
               "(target <= 2 MB)\n"
               "  closed webhook -> cancelled {:.0f} ms ({:.2f}x; target <= 1500 ms), /health stall {:.1f} ms\n"
               "  tarv pause {:.0f} ms ({:.2f}x; target <= 300 ms), /health stall {:.1f} ms\n"
               "  tarv catch-up {:.0f} ms ({:.2f}x) / one repository {:.0f} ms ({:.2f}x; target <= 300 ms), /health "
               "stall {:.1f} / {:.1f} ms (target <= 50 ms)\n",
               keys, kHeldBack, f.restart_ms, ratio(f.restart_ms, base->restart_ms), f.status_ms,
               ratio(f.status_ms, base->status_ms), f.status_stall, f.status_json_bytes, f.closed_ms,
               ratio(f.closed_ms, base->closed_ms), f.closed_stall, f.pause_ms, ratio(f.pause_ms, base->pause_ms),
               f.pause_stall, f.catch_up_ms, ratio(f.catch_up_ms, base->catch_up_ms), f.catch_up_one_ms,
               ratio(f.catch_up_one_ms, base->catch_up_one_ms), f.catch_up_stall, f.catch_up_one_stall);
    std::fflush(stdout);
  }
}

constexpr std::int64_t kDayMs = 86'400'000;
constexpr int kLongHistory = 100000;
constexpr std::int64_t kLongNumber = 9'999'999;
const std::string kBusyToken = "bench-busy-token-0123456789abcdef0123456789";
const std::string kIdleToken = "bench-idle-token-0123456789abcdef0123456789";

// `jobs` finished by "busy" within two periods of 7 days (43.8 % of them more
// than one period ago, report kept), the long pull request's history and the
// two workers; status comments taken as current.
void fill_history(const std::filesystem::path& path, int jobs, std::int64_t now) {
  auto store = open_store(path);
  store->with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      for (int r = 0; r < kRepos; ++r) {
        put_repo_record(c, {{"name", repo_name(r)}, {"installation", 7}, {"worker", "busy"},
                            {"policy", "everyone"}, {"authors", Json::array()}});
      }
      for (const auto& [id, token] : {std::pair{"busy", kBusyToken}, std::pair{"idle", kIdleToken}}) {
        put_record(c, kWorkersKind, id, Json{{"id", id}, {kWorkerTokenDigestMember, worker_token_digest(token)}});
      }
      c.execute(fmt::format(
                    "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                    "INSERT INTO records SELECT 'jobs', 'h'||i, json_object('id','h'||i,'key','acme/repo-'||(i%10)||'#'||"
                    "(i/10+1),'repo','acme/repo-'||(i%10),'number',i/10+1,'head',printf('%040d',i),'target','main',"
                    "'worker','busy','state','completed','session','s'||i,'comparison',json_object('targetSha','t'),"
                    "'report',json_object('summary',printf('%.300c','x')),'createdAt',?1-(?2*(i%1000))/1000-?2,"
                    "'updatedAt',CASE WHEN i%1000<438 THEN ?1-?2-1-(?2*(i%438))/438 ELSE ?1-(?2*(i%562))/562 END) FROM n",
                    jobs - 1),
                now, 7 * kDayMs);
      c.execute(fmt::format(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                    "INSERT INTO records SELECT 'jobs', 'long'||i, json_object('id','long'||i,'key',?2,'repo',?3,"
                    "'number',?4,'head',printf('%040d',i),'target','main','worker','busy','state','superseded',"
                    "'createdAt',?1,'updatedAt',?1) FROM n",
                    kLongHistory),
                now, job_key(repo_name(0), kLongNumber), repo_name(0), kLongNumber);
      // Another pull request with as long a history, whose current review
      // is its oldest job: a catch-up walks the whole history to find it.
      const std::string key = job_key(repo_name(1), kLongNumber);
      put_record(c, kJobsKind, "walk0",
                 Json{{"id", "walk0"}, {"key", key}, {"repo", repo_name(1)}, {"number", kLongNumber},
                      {"head", std::string(40, 'e')}, {"target", "main"}, {"worker", "busy"}, {"state", "completed"},
                      {"comparison", {{"targetSha", "2222222222222222222222222222222222222222"}}},
                      {"createdAt", now}, {"updatedAt", now}});
      c.execute(fmt::format(
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                    "INSERT INTO records SELECT 'jobs', 'walk'||i, json_object('id','walk'||i,'key',?2,'repo',?3,"
                    "'number',?4,'head',printf('%040d',i),'target','main','worker','busy','state','superseded',"
                    "'createdAt',?1,'updatedAt',?1) FROM n",
                    kLongHistory),
                now, key, repo_name(1), kLongNumber);
      c.execute("DELETE FROM status_marks");
    });
  });
}

std::int64_t due_reports(const std::filesystem::path& path, std::int64_t cut) {
  Connection connection(path.string(), SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(connection.handle(), 5000);
  auto stmt = connection.prepare("SELECT count(*) FROM records INDEXED BY jobs_payload_updated WHERE kind='jobs' AND " +
                                 std::string(kJobHasPayload) + " AND json_extract(value,'$.updatedAt')<?");
  stmt.bind(1, cut);
  return stmt.step() ? stmt.column_int64(0) : -1;
}

bool table_exists(const std::filesystem::path& path, const std::string& name) {
  return count_rows(path, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", name) > 0;
}

// The store at `path` (no service on it) as the build before the status
// marks left it: no marks, nor the indexes added since (the first open builds
// them), and the index that build had.
void make_previous_build_store(const std::filesystem::path& path) {
  Connection connection(path.string(), SQLITE_OPEN_READWRITE, nullptr);
  std::vector<std::string> triggers;
  {
    auto names = connection.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND sql LIKE '%status_marks%'");
    while (names.step()) triggers.push_back(names.column_text(0));
  }
  for (const std::string& name : triggers) connection.exec("DROP TRIGGER \"" + name + "\"");
  connection.exec("DROP TABLE status_marks");
  for (const char* name : {"jobs_not_final_key", "jobs_worker_not_final", "jobs_worker_final_updated",
                           "jobs_worker_final_long", "workers_token_digest"}) {
    connection.exec(std::string("DROP INDEX ") + name);
  }
  connection.exec(
      "CREATE INDEX jobs_unfinished_key ON records(json_extract(value,'$.key')) WHERE kind='jobs' AND "
      "json_extract(value,'$.state') IN ('queued','held','retrying','reviewing','publishing','paused')");
}

// The calling thread on `cpus` while it lives (none: as it is), so that a
// process it spawns starts there.
class PinnedThread {
 public:
  explicit PinnedThread(const cpu_set_t* cpus) : pinned_(cpus != nullptr) {
    if (!pinned_) return;
    sched_getaffinity(0, sizeof saved_, &saved_);
    sched_setaffinity(0, sizeof *cpus, cpus);
  }
  ~PinnedThread() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;

 private:
  bool pinned_;
  cpu_set_t saved_{};
};

// `tarv run` on the home (on `cpus` when given) until /health answers: the
// milliseconds from the spawn.
double spawn_until_health(std::optional<test::BackgroundTarv>& service, const std::map<std::string, std::string>& env,
                          std::uint16_t port, const cpu_set_t* cpus = nullptr) {
  const auto spawned = bench::CommandClock::now();
  {
    PinnedThread pinned(cpus);
    service.emplace(std::vector<std::string>{"run"}, env);
  }
  bench::wait_until(
      [&] {
        try {
          return test::http_exchange(port, "GET", "/health").status == 200;
        } catch (...) {
          return false;
        }
      },
      std::chrono::minutes(10));
  return bench::elapsed_ms(spawned);
}

void stop_service(std::optional<test::BackgroundTarv>& service) {
  service->signal(SIGTERM);
  if (const int status = service->wait_exit(); status != 0) {
    throw std::runtime_error("tarv run failed (exit " + std::to_string(status) + "): " + service->err());
  }
  service.reset();
}

// One request and its answer over a fresh connection, with a long timeout.
test::RawResponse exchange(std::uint16_t port, const std::string& target, const std::string& token,
                           const std::string& body, double& ms) {
  const auto sent = bench::CommandClock::now();
  test::RawHttpConnection connection(port, std::chrono::minutes(10));
  connection.send(test::format_request("POST", target, {{"Authorization", "Bearer " + token}}, body));
  test::RawResponse answer = connection.read_response();
  ms = bench::elapsed_ms(sent);
  if (answer.status != 200) throw std::runtime_error(target + " answered " + std::to_string(answer.status));
  return answer;
}

void history(int jobs) {
  const std::string secret = "bench-webhook-secret";
  test::TempDir home;
  const std::filesystem::path path = home.path() / "service.sqlite";
  const std::int64_t now = now_ms();
  const double fill_s = timed([&] { fill_history(path, jobs, now); });
  test::FakeGitHub github;
  for (int r = 0; r < kRepos; ++r) github.add_repo(repo_name(r), 7);
  const std::string pushed_head(40, 'f');
  github.add_pull(repo_name(0), test::FakeGitHub::make_pull(kLongNumber, pushed_head));
  github.add_pull(repo_name(1), test::FakeGitHub::make_pull(kLongNumber, std::string(40, 'e')));
  Json app = github.app_block();
  app["webhookSecret"] = secret;
  app["slug"] = "bench";
  const std::uint16_t port = save_service_config(home.path(), app);
  // The period of 7 days is the configuration's default.
  const std::string admin_token = json_str_field(load_config(home.path()), "adminToken");
  const std::map<std::string, std::string> env = {{"TARV_HOME", home.path().string()},
                                                  {"HOME", home.path().string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TARV_GITHUB_API_URL", github.url()}};
  const std::int64_t cut = now - 7 * kDayMs;
  const std::int64_t due = due_reports(path, cut);

  std::optional<test::BackgroundTarv> service;
  const double start_ms = spawn_until_health(service, env, port);
  double prune_ms = 0, prune_stall = 0;
  {
    bench::HealthWatch watch(port);
    prune_ms = bench::wait_until([&] { return due_reports(path, cut) == 0; }, std::chrono::minutes(30));
    prune_stall = watch.longest();
  }
  double busy_ms = 0, busy_stall = 0, idle_ms = 0;
  std::size_t busy_bytes = 0;
  {
    bench::HealthWatch watch(port);
    busy_bytes = exchange(port, "/worker/maintenance", kBusyToken, "{}", busy_ms).body.size();
    busy_stall = watch.longest();
    exchange(port, "/worker/maintenance", kIdleToken, "{}", idle_ms);
  }
  double push_ms = 0, push_stall = 0, catch_up_ms = 0, catch_up_stall = 0, walk_ms = 0, walk_stall = 0;
  {
    bench::HealthWatch watch(port);
    const Json payload = {{"action", "synchronize"},
                          {"number", kLongNumber},
                          {"pull_request", test::FakeGitHub::make_pull(kLongNumber, pushed_head)},
                          {"repository", {{"full_name", repo_name(0)}}},
                          {"installation", {{"id", 7}}}};
    const std::string body = payload.dump();
    const auto sent = bench::CommandClock::now();
    const auto answer = test::http_exchange(port, "POST", "/webhooks/github",
                                            bench::pull_request_headers(secret, "history-push", body), body);
    if (answer.status != 202) throw std::runtime_error("the push was not accepted");
    const std::string queued_sql = "SELECT count(*) FROM records INDEXED BY jobs_not_final_key WHERE kind='jobs' AND " +
                                   job_not_final_condition() + " AND json_extract(value,'$.key')=?";
    bench::wait_until([&] { return count_rows(path, queued_sql, job_key(repo_name(0), kLongNumber)) > 0; },
                      std::chrono::minutes(5));
    push_ms = bench::elapsed_ms(sent);
    // A /health held by the push answers once it is done: give it time to
    // come back, and the status comment of the push time to be written.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    push_stall = watch.longest();
    watch.reset();
    exchange(port, "/admin/catch-up", admin_token, Json{{"repo", repo_name(0)}}.dump(), catch_up_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    catch_up_stall = watch.longest();
    watch.reset();
    exchange(port, "/admin/catch-up", admin_token, Json{{"repo", repo_name(1)}}.dump(), walk_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    walk_stall = watch.longest();
  }
  stop_service(service);

  make_previous_build_store(path);
  const auto upgrade_spawned = bench::CommandClock::now();
  const double upgrade_start_ms = spawn_until_health(service, env, port);
  double open_ms = 0, marking_ms = 0, marking_stall = 0;
  {
    bench::HealthWatch watch(port);
    // /health answers while the store opens (its new indexes built): the
    // start is done once ready.json is written.
    bench::wait_until([&] { return std::filesystem::exists(home.path() / "ready.json"); }, std::chrono::minutes(30));
    open_ms = bench::elapsed_ms(upgrade_spawned);
    marking_ms = bench::wait_until([&] { return !table_exists(path, "status_marks_upgrade"); }, std::chrono::minutes(30));
    marking_stall = watch.longest();
  }
  stop_service(service);

  fmt::print("{:>7} finished jobs (filled in {:.0f} s), {} reports due:\n"
             "  spawn -> /health {:.0f} ms (target <= 1000 ms); the pruning pass then took {:.1f} s, longest /health "
             "stall {:.1f} ms\n"
             "  busy worker's maintenance {:.0f} ms (target <= 3000 ms), {} bytes, longest /health stall {:.1f} ms "
             "(target <= 100 ms); idle worker's {:.1f} ms (target <= 50 ms)\n"
             "  push on a pull request with {} superseded jobs: queued in {:.0f} ms, longest /health stall until 2 s "
             "later {:.1f} ms (target <= 10 ms); catch-up of its repository {:.1f} ms (target <= 100 ms), stall {:.1f} ms; of "
             "a pull request whose current review is the oldest of as many jobs {:.1f} ms, stall {:.1f} ms\n"
             "  store of the build before the marks and the newest indexes: spawn -> /health {:.0f} ms (target <= 1000 ms); "
             "started (store open, indexes built) {:.1f} s after the spawn; every key marked {:.1f} s later, longest "
             "/health stall {:.1f} ms\n",
             jobs, fill_s, due, start_ms, prune_ms / 1000, prune_stall, busy_ms, busy_bytes, busy_stall, idle_ms,
             kLongHistory, push_ms, push_stall, catch_up_ms, catch_up_stall, walk_ms, walk_stall, upgrade_start_ms, open_ms / 1000,
             marking_ms / 1000,
             marking_stall);
  std::fflush(stdout);
}


// `tarv run` on four of the CPUs this process may use (all of them when it
// has fewer), the bench's own threads on the others (on all when fewer than
// two are left).
struct CpuSplit {
  cpu_set_t service{};
  cpu_set_t bench{};
  std::string service_list;
};

CpuSplit split_cpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  CpuSplit split;
  CPU_ZERO(&split.service);
  CPU_ZERO(&split.bench);
  const std::size_t service_count = std::min<std::size_t>(cpus.size(), 4);
  for (std::size_t n = 0; n < cpus.size(); ++n) {
    if (n < service_count) {
      CPU_SET(cpus[n], &split.service);
      if (!split.service_list.empty()) split.service_list += ',';
      split.service_list += std::to_string(cpus[n]);
    } else {
      CPU_SET(cpus[n], &split.bench);
    }
  }
  if (cpus.size() - service_count < 2) split.bench = allowed;
  return split;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return load;
}

// A store and its log, the store closed; on the disk before it returns, so
// that the write-back of the copy slows no pass.
void copy_store(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::path source = from;
    source += suffix;
    std::filesystem::path target = to;
    target += suffix;
    if (!std::filesystem::exists(source)) continue;
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("cannot sync " + target.string());
    ::close(fd);
  }
}

constexpr auto kStreamGap = std::chrono::milliseconds(50);
constexpr std::size_t kStreamLimit = 72000;  // an hour of them
constexpr auto kAnswerWait = std::chrono::seconds(120);
constexpr std::int64_t kStreamFirst = 20'000'000;  // above every number of the history
const std::string kStreamPrefix = "bench-stream-";

struct WebhookAnswer {
  double sent_ms = 0;  // after the stream started
  double ms = -1;      // until the whole answer; -1: none within kAnswerWait
  int status = 0;
  bool accepted = false;  // {"accepted": true}: recorded
};

// Signed deliveries of new pull requests (GitHub's ~25 KB) across the
// repositories, one every 50 ms, each on a new connection and a thread of its
// own (a slow answer delays no later send), until stop() or an hour of them.
// The fake GitHub serves each pull request.
class WebhookStream {
 public:
  WebhookStream(std::uint16_t port, std::string secret, test::FakeGitHub& github)
      : shared_(std::make_shared<Shared>()),
        thread_([this, port, secret = std::move(secret), &github] { send_all(port, secret, github); }) {}
  ~WebhookStream() {
    if (thread_.joinable()) stop();
  }
  WebhookStream(const WebhookStream&) = delete;
  WebhookStream& operator=(const WebhookStream&) = delete;

  // Stops sending; every answer, once each came or was given up.
  std::vector<WebhookAnswer> stop() {
    stop_ = true;
    thread_.join();
    std::unique_lock lock(shared_->mutex);
    shared_->done.wait(lock, [&] { return shared_->in_flight == 0; });
    return shared_->answers;
  }

 private:
  // What the senders write into; they may outlive nothing else of the stream.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t in_flight = 0;
    std::vector<WebhookAnswer> answers;
  };

  void send_all(std::uint16_t port, const std::string& secret, test::FakeGitHub& github) {
    const auto start = bench::CommandClock::now();
    auto next = start;
    for (std::size_t n = 0; n < kStreamLimit && !stop_; ++n) {
      std::this_thread::sleep_until(next);
      if (stop_) break;
      next += kStreamGap;
      const std::string repo = repo_name(static_cast<int>(n % kRepos));
      const std::int64_t number = kStreamFirst + static_cast<std::int64_t>(n / kRepos);
      const std::string head(40, '1');
      github.add_pull(repo, test::FakeGitHub::make_pull(number, head));
      const std::string body = bench::pull_request_payload("opened", repo, number, head);
      std::string request = test::format_request(
          "POST", "/webhooks/github",
          bench::pull_request_headers(secret, fmt::format("{}{:06}", kStreamPrefix, n), body), body);
      std::size_t slot = 0;
      {
        std::lock_guard lock(shared_->mutex);
        slot = shared_->answers.size();
        shared_->answers.push_back({bench::elapsed_ms(start)});
        ++shared_->in_flight;
      }
      try {
        std::thread(send_one, shared_, slot, port, std::move(request)).detach();
      } catch (const std::system_error&) {
        std::lock_guard lock(shared_->mutex);  // not sent: counted as unanswered
        --shared_->in_flight;
      }
    }
  }

  static void send_one(const std::shared_ptr<Shared>& shared, std::size_t slot, std::uint16_t port,
                       const std::string& request) {
    WebhookAnswer answer;
    const auto sent = bench::CommandClock::now();
    try {
      test::RawHttpConnection connection(port, kAnswerWait);
      connection.send(request);
      const test::RawResponse response = connection.read_response();
      answer.ms = bench::elapsed_ms(sent);
      answer.status = response.status;
      const Json body = Json::parse(response.body, nullptr, false);
      const Json* accepted = json_find(body, "accepted");
      answer.accepted = accepted != nullptr && accepted->is_boolean() && accepted->get<bool>();
    } catch (const std::exception&) {
    }
    std::lock_guard lock(shared->mutex);
    WebhookAnswer& stored = shared->answers[slot];
    answer.sent_ms = stored.sent_ms;
    stored = answer;
    --shared->in_flight;
    shared->done.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ProbeFigures {
  int maintenance = 0, maintenance_failed = 0;
  double maintenance_max_ms = 0;
  int status = 0, status_failed = 0;
  double status_max_ms = 0;
};

// During a pass, 1 s after the first /health and then every `every` (at most
// 50 times): the busy worker's POST /worker/maintenance, then `tarv status`,
// each timed; until stop().
class PassProbes {
 public:
  PassProbes(std::uint16_t port, std::map<std::string, std::string> env, std::chrono::milliseconds every)
      : thread_([this, port, env = std::move(env), every] { probe(port, env, every); }) {}
  ~PassProbes() {
    if (thread_.joinable()) stop();
  }
  PassProbes(const PassProbes&) = delete;
  PassProbes& operator=(const PassProbes&) = delete;

  // Once the probe under way, if any, is done.
  ProbeFigures stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    return figures_;
  }

 private:
  void probe(std::uint16_t port, const std::map<std::string, std::string>& env, std::chrono::milliseconds every) {
    auto next = bench::CommandClock::now() + std::chrono::seconds(1);
    for (int n = 0; n < 50; ++n) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [&] { return stop_; })) return;
      }
      next += every;
      auto sent = bench::CommandClock::now();
      try {
        double unused = 0;
        exchange(port, "/worker/maintenance", kBusyToken, "{}", unused);
      } catch (const std::exception&) {
        ++figures_.maintenance_failed;
      }
      ++figures_.maintenance;
      figures_.maintenance_max_ms = std::max(figures_.maintenance_max_ms, bench::elapsed_ms(sent));
      sent = bench::CommandClock::now();
      if (test::run_tarv({"status"}, env, std::chrono::minutes(2)).status != 0) ++figures_.status_failed;
      ++figures_.status;
      figures_.status_max_ms = std::max(figures_.status_max_ms, bench::elapsed_ms(sent));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  ProbeFigures figures_;
  std::thread thread_;
};

enum class PassKind { pruning, marking };

struct PassRun {
  double load = 0;       // one-minute load average at the spawn
  std::int64_t due = 0;  // reports older than the retention period
  double health_ms = 0;  // spawn -> first /health
  double ready_ms = -1;  // spawn -> ready.json (the store open)
  double pass_ms = 0;    // first /health -> the pass's end
  double cpu_s = 0;      // the service's CPU time until then
  std::vector<WebhookAnswer> answers;
  std::int64_t recorded = 0;
  ProbeFigures probes;
};

// `tarv run` on the service's CPUs, on a copy of the store `source` in
// `home`, from its spawn until the pass ends: no report older than the
// retention period left, or every key marked. Looked at every 200 ms, at most
// an hour. With the stream, the webhooks and the probes (every `probe_every`)
// from the first /health until then.
PassRun run_pass(const std::filesystem::path& source, const std::filesystem::path& home, const CpuSplit& cpus,
                 PassKind kind, bool stream, std::chrono::milliseconds probe_every = {}) {
  const std::string secret = "bench-webhook-secret";
  const std::filesystem::path path = home / "service.sqlite";
  copy_store(source, path);
  test::FakeGitHub github;
  for (int r = 0; r < kRepos; ++r) github.add_repo(repo_name(r), 7);
  Json app = github.app_block();
  app["webhookSecret"] = secret;
  app["slug"] = "bench";
  const std::uint16_t port = save_service_config(home, app);
  // A fresh update check: `tarv status` asks the release host no more.
  write_json_file(home / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}, {"version", "0"}});
  const std::map<std::string, std::string> env = {{"TARV_HOME", home.string()},
                                                  {"HOME", home.string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TARV_GITHUB_API_URL", github.url()}};
  PassRun run;
  const std::int64_t cut = now_ms() - 7 * kDayMs;
  if (kind == PassKind::pruning) run.due = due_reports(path, cut);
  run.load = load_average();
  const auto spawned = bench::CommandClock::now();
  std::optional<test::BackgroundTarv> service;
  run.health_ms = spawn_until_health(service, env, port, &cpus.service);
  const auto healthy = bench::CommandClock::now();
  std::optional<WebhookStream> webhooks;
  std::optional<PassProbes> probes;
  if (stream) {
    webhooks.emplace(port, secret, github);
    probes.emplace(port, env, probe_every);
  }
  const auto ended = [&] {
    if (run.ready_ms < 0 && std::filesystem::exists(home / "ready.json")) run.ready_ms = bench::elapsed_ms(spawned);
    if (kind == PassKind::pruning) return due_reports(path, cut) == 0;
    return run.ready_ms >= 0 && !table_exists(path, "status_marks_upgrade");
  };
  while (!ended()) {
    if (bench::CommandClock::now() - healthy > std::chrono::hours(1)) throw std::runtime_error("the pass ran past an hour");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  run.pass_ms = bench::elapsed_ms(healthy);
  run.cpu_s = bench::cpu_seconds(service->pid());
  if (stream) {
    run.answers = webhooks->stop();
    run.probes = probes->stop();
  }
  stop_service(service);
  if (stream) {
    run.recorded = count_rows(path, "SELECT count(*) FROM receipts WHERE id >= ?1 AND id < ?1 || '~'", kStreamPrefix);
  }
  return run;
}

struct Latencies {
  std::size_t count = 0;  // answered
  double p50 = 0, p99 = 0, max = 0;
};

// Of the answers to webhooks sent from `from_ms` after the stream started.
Latencies latencies(const std::vector<WebhookAnswer>& answers, double from_ms = 0) {
  std::vector<double> ms;
  for (const WebhookAnswer& answer : answers) {
    if (answer.sent_ms >= from_ms && answer.ms >= 0) ms.push_back(answer.ms);
  }
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

void print_stream_rows(const std::string& pass, const PassRun& quiet, const PassRun& busy) {
  const std::size_t accepted = static_cast<std::size_t>(std::count_if(
      busy.answers.begin(), busy.answers.end(), [](const WebhookAnswer& a) { return a.status == 202 && a.accepted; }));
  const std::size_t unanswered = static_cast<std::size_t>(
      std::count_if(busy.answers.begin(), busy.answers.end(), [](const WebhookAnswer& a) { return a.ms < 0; }));
  const Latencies all = latencies(busy.answers);
  fmt::print("  {}: without the stream {:.1f} s after /health (spawn -> /health {:.0f} ms, store open {:.1f} s, "
             "service CPU {:.1f} s, load {:.1f}); with it {:.1f} s (CPU {:.1f} s, load {:.1f}), {:.2f}x (target <= 2x)\n"
             "    {} webhooks, 20/s from /health to its end: {} answered 202 and accepted, {} recorded (target: "
             "all), {} without an answer in {} s; p50 {:.0f} ms, p99 {:.0f} ms (target <= 250 ms), max {:.0f} ms "
             "(target <= 1000 ms)\n",
             pass, quiet.pass_ms / 1000, quiet.health_ms, quiet.ready_ms / 1000, quiet.cpu_s, quiet.load,
             busy.pass_ms / 1000, busy.cpu_s, busy.load, busy.pass_ms / quiet.pass_ms, busy.answers.size(), accepted, busy.recorded, unanswered,
             kAnswerWait.count(), all.p50, all.p99, all.max);
  if (busy.ready_ms > busy.health_ms + 1000) {
    const Latencies open = latencies(busy.answers, busy.ready_ms - busy.health_ms);
    fmt::print("    of the {} sent once the store was open ({:.1f} s after the spawn): p50 {:.0f} ms, p99 {:.0f} ms, "
               "max {:.0f} ms\n",
               open.count, busy.ready_ms / 1000, open.p50, open.p99, open.max);
  }
  const ProbeFigures& p = busy.probes;
  fmt::print("    busy worker's maintenance: max {:.0f} ms of {} (target <= 3000 ms), {} failed; tarv status: max "
             "{:.0f} ms of {} (target <= 1000 ms), {} failed\n",
             p.maintenance_max_ms, p.maintenance, p.maintenance_failed, p.status_max_ms, p.status, p.status_failed);
  std::fflush(stdout);
}

// A few probes in a pass as long as `quiet`'s.
std::chrono::milliseconds probe_interval(const PassRun& quiet) {
  return std::chrono::milliseconds(std::clamp(static_cast<std::int64_t>(quiet.pass_ms / 5), std::int64_t{2000},
                                              std::int64_t{120000}));
}

void stream(int jobs) {
  const auto began = bench::CommandClock::now();
  const CpuSplit cpus = split_cpus();
  // The bench's own threads (the senders, the fake GitHub, the polls) keep
  // off the service's CPUs.
  PinnedThread pinned(&cpus.bench);
  test::TempDir dir;
  const std::filesystem::path history_path = dir.path() / "history.sqlite";
  const double fill_s = timed([&] { fill_history(history_path, jobs, now_ms()); });
  // The store its pass pruned is the marking's.
  std::optional<test::TempDir> quiet_home(std::in_place);
  const PassRun quiet = run_pass(history_path, quiet_home->path(), cpus, PassKind::pruning, false);
  PassRun busy;
  {
    test::TempDir home;
    busy = run_pass(history_path, home.path(), cpus, PassKind::pruning, true, probe_interval(quiet));
  }
  std::filesystem::remove(history_path);
  const std::filesystem::path previous = dir.path() / "previous.sqlite";
  copy_store(quiet_home->path() / "service.sqlite", previous);
  quiet_home.reset();
  make_previous_build_store(previous);
  PassRun quiet_marking, busy_marking;
  {
    test::TempDir home;
    quiet_marking = run_pass(previous, home.path(), cpus, PassKind::marking, false);
  }
  {
    test::TempDir home;
    busy_marking = run_pass(previous, home.path(), cpus, PassKind::marking, true, probe_interval(quiet_marking));
  }
  fmt::print("{:>7} finished jobs (filled in {:.0f} s), {} reports due; tarv run on CPUs {}; {:.0f} s in all:\n", jobs,
             fill_s, quiet.due, cpus.service_list, Seconds(bench::CommandClock::now() - began).count());
  print_stream_rows("the pruning pass", quiet, busy);
  print_stream_rows("the store of the build before the marks, until every key is marked", quiet_marking,
                    busy_marking);
}

}  // namespace
}  // namespace tarv

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "";
  try {
    tarv::test::TempDir dir;
    if (part.empty() || part == "idle") tarv::idle_passes();
    if (part.empty() || part == "busy") tarv::busy_pass(dir.path());
    if (part.empty() || part == "marked") {
      // One size (e.g. `marked 1000000`) or all.
      tarv::marked_stores(argc > 2 ? std::vector<int>{std::stoi(argv[2])} : std::vector<int>{1000, 100000, 1000000});
    }
    if (part.empty() || part == "commands") tarv::commands();
    if (part.empty() || part == "history") {
      for (int jobs : argc > 2 ? std::vector<int>{std::stoi(argv[2])} : std::vector<int>{100000, 1000000}) {
        tarv::history(jobs);
      }
    }
    if (part.empty() || part == "stream") {
      for (int jobs : argc > 2 ? std::vector<int>{std::stoi(argv[2])} : std::vector<int>{100000, 1000000}) {
        tarv::stream(jobs);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service_passes: %s\n", e.what());
    return 1;
  }
  return 0;
}
