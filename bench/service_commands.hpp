// The operator's commands against `tarv run` on a busy store, for
// bench/service_passes.cpp: `tarv status` (and the size of its JSON), a
// `closed` webhook until its job is cancelled, `tarv pause`, `tarv catch-up`,
// each with the longest GET /health stall while it ran, and a restart until
// the first /health answer.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <sqlite3.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "fakes/tarv_process.hpp"
#include "store/sqlite.hpp"
#include "util/json_file.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tarv::bench {

using CommandClock = std::chrono::steady_clock;

inline double elapsed_ms(CommandClock::time_point since) {
  return std::chrono::duration<double, std::milli>(CommandClock::now() - since).count();
}

// GET /health every 2 ms on a thread of its own; `longest()` is the slowest
// answer since the last `reset()`, and `longest_sent()` when it was asked.
class HealthWatch {
 public:
  explicit HealthWatch(std::uint16_t port)
      : thread_([this, port] {
          while (!stop_) {
            const auto sent = CommandClock::now();
            try {
              test::http_exchange(port, "GET", "/health");
            } catch (...) {
            }
            const double took = elapsed_ms(sent);
            {
              std::lock_guard lock(mutex_);
              if (took > longest_) {
                longest_ = took;
                longest_sent_ = sent;
              }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~HealthWatch() {
    stop_ = true;
    thread_.join();
  }
  void reset() {
    std::lock_guard lock(mutex_);
    longest_ = 0;
  }
  double longest() const {
    std::lock_guard lock(mutex_);
    return longest_;
  }
  CommandClock::time_point longest_sent() const {
    std::lock_guard lock(mutex_);
    return longest_sent_;
  }

 private:
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  double longest_ = 0;
  CommandClock::time_point longest_sent_;
  std::thread thread_;
};

// Polls until `done()` or the deadline; the milliseconds it took.
inline double wait_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(120)) {
  const auto start = CommandClock::now();
  while (!done()) {
    if (CommandClock::now() - start > deadline) throw std::runtime_error("a condition was not met in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return elapsed_ms(start);
}

// The headers of a signed `pull_request` delivery of `body`.
inline test::HeaderList pull_request_headers(const std::string& secret, const std::string& delivery,
                                             const std::string& body) {
  return {{"X-GitHub-Event", "pull_request"},
          {"X-GitHub-Delivery", delivery},
          {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, body)},
          {"Content-Type", "application/json"}};
}

// The stored state of one job, read beside the running service.
inline std::string stored_job_state(const std::filesystem::path& database, const std::string& id) {
  Connection connection(database.string(), SQLITE_OPEN_READONLY, now_ms);
  auto stmt = connection.prepare("SELECT json_extract(value,'$.state') FROM records WHERE kind='jobs' AND id=?");
  stmt.bind_all(id);
  return stmt.step() ? stmt.column_text(0) : std::string();
}

// The figures of one store size; each pair is milliseconds and the longest
// /health stall meanwhile.
struct CommandFigures {
  double restart_ms = 0;
  double status_ms = 0, status_stall = 0;
  std::size_t status_json_bytes = 0;
  double closed_ms = 0, closed_stall = 0;
  double pause_ms = 0, pause_stall = 0;
  double catch_up_ms = 0, catch_up_stall = 0;
  double catch_up_one_ms = 0, catch_up_one_stall = 0;
};

// Runs the commands against `tarv run` on the home, whose store holds the
// repository `repo` with the queued jobs "open-1" … "open-10" of the pull
// requests first_number … first_number + 9; the first one is `closed_pull` on
// `fake`.
inline CommandFigures time_commands(const std::filesystem::path& home, test::FakeGitHub& fake,
                                    const std::string& repo, std::int64_t first_number, const Json& closed_pull) {
  const std::string secret = "bench-webhook-secret";
  Json config = initial_config(home);
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  const std::uint16_t port = test::free_loopback_port();
  config["port"] = port;
  config["serviceUrl"] = fmt::format("http://127.0.0.1:{}", port);
  config["catchUp"]["enabled"] = false;
  Json app = fake.app_block();
  app["webhookSecret"] = secret;
  app["slug"] = "bench";
  app["botId"] = 2;
  config["app"] = app;
  save_config(home, config);
  // A fresh update check: `tarv status` asks the release host no more.
  write_json_file(home / "update-status.json", Json{{"checkedAt", now_ms()}, {"available", false}, {"version", "0"}});
  const std::map<std::string, std::string> env = {{"TARV_HOME", home.string()},
                                                  {"HOME", home.string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"TARV_GITHUB_API_URL", fake.url()}};
  auto health = [&] {
    try {
      return test::http_exchange(port, "GET", "/health").status == 200;
    } catch (...) {
      return false;
    }
  };
  CommandFigures figures;
  auto command = [&](const std::vector<std::string>& args, HealthWatch& watch, double& ms, double& stall) {
    watch.reset();
    const auto start = CommandClock::now();
    test::TarvRun run = test::run_tarv(args, env, std::chrono::minutes(2));
    ms = elapsed_ms(start);
    stall = watch.longest();
    if (run.status != 0) throw std::runtime_error(fmt::format("tarv {} failed: {}", args[0], run.err));
    return run.out;
  };

  {
    // Started once, so that the restart below finds a store a service wrote.
    test::BackgroundTarv first({"run"}, env);
    wait_until(health);
    first.signal(SIGTERM);
    if (first.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + first.err());
  }
  const auto restart = CommandClock::now();
  test::BackgroundTarv service({"run"}, env);
  wait_until(health);
  figures.restart_ms = elapsed_ms(restart);
  // (A fully marked store's first pass, and a webhook queued meanwhile, is
  // measured here when the store is filled with every key marked.)
  HealthWatch watch(port);

  command({"status"}, watch, figures.status_ms, figures.status_stall);
  double unused_ms = 0, unused_stall = 0;
  figures.status_json_bytes = command({"status", "--format", "json"}, watch, unused_ms, unused_stall).size();

  // A closed pull request: its delivery until its job is cancelled.
  const Json body = {{"action", "closed"},
                     {"number", first_number},
                     {"pull_request", closed_pull},
                     {"repository", {{"full_name", repo}}},
                     {"installation", {{"id", 7}}}};
  const std::string text = body.dump();
  watch.reset();
  const auto sent = CommandClock::now();
  auto answer =
      test::http_exchange(port, "POST", "/webhooks/github", pull_request_headers(secret, "bench-closed", text), text);
  if (answer.status != 202) throw std::runtime_error("the closed delivery answered " + std::to_string(answer.status));
  wait_until([&] { return stored_job_state(home / "service.sqlite", "open-1") == "cancelled"; });
  figures.closed_ms = elapsed_ms(sent);
  figures.closed_stall = watch.longest();

  command({"pause", repo, std::to_string(first_number + 1)}, watch, figures.pause_ms, figures.pause_stall);
  command({"catch-up"}, watch, figures.catch_up_ms, figures.catch_up_stall);
  command({"catch-up", repo}, watch, figures.catch_up_one_ms, figures.catch_up_one_stall);
  service.signal(SIGTERM);
  if (service.wait_exit() != 0) throw std::runtime_error("tarv run failed: " + service.err());
  return figures;
}

}  // namespace tarv::bench
