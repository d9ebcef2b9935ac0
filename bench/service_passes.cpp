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
// Usage: bench_service_passes [idle|busy|marked [KEYS]|commands|history [JOBS]]   (all by default)
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/raw_http.hpp"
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
    connection.send(test::format_request("POST", "/webhooks/github",
                                         {{"X-GitHub-Event", "pull_request"},
                                          {"X-GitHub-Delivery", fmt::format("marked-{}-{}", keys, n)},
                                          {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, body)},
                                          {"Content-Type", "application/json"}},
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

// `tarv run` on the home until /health answers: the milliseconds from the
// spawn.
double spawn_until_health(std::optional<test::BackgroundTarv>& service, const std::map<std::string, std::string>& env,
                          std::uint16_t port) {
  const auto spawned = bench::CommandClock::now();
  service.emplace(std::vector<std::string>{"run"}, env);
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
                                            {{"X-GitHub-Event", "pull_request"},
                                             {"X-GitHub-Delivery", "history-push"},
                                             {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, body)},
                                             {"Content-Type", "application/json"}},
                                            body);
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

  // The store as the build before the marks left it.
  {
    Connection connection(path.string(), SQLITE_OPEN_READWRITE, nullptr);
    std::vector<std::string> triggers;
    {
      auto names = connection.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND sql LIKE '%status_marks%'");
      while (names.step()) triggers.push_back(names.column_text(0));
    }
    for (const std::string& name : triggers) connection.exec("DROP TRIGGER \"" + name + "\"");
    connection.exec("DROP TABLE status_marks");
    // Nor had it the indexes added since: the first open builds them.
    for (const char* name : {"jobs_not_final_key", "jobs_worker_not_final", "jobs_worker_final_updated",
                             "jobs_worker_final_long", "workers_token_digest"}) {
      connection.exec(std::string("DROP INDEX ") + name);
    }
    connection.exec(
        "CREATE INDEX jobs_unfinished_key ON records(json_extract(value,'$.key')) WHERE kind='jobs' AND "
        "json_extract(value,'$.state') IN ('queued','held','retrying','reviewing','publishing','paused')");
  }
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
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_service_passes: %s\n", e.what());
    return 1;
  }
  return 0;
}
