// The service in the test's own thread, driven one handler at a time: what
// start-up does with stored data never keeps /health waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <time.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "async/give_way.hpp"
#include "async_support.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "service/service_runtime.hpp"
#include "service/service_state.hpp"
#include "store/pruning.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/secret.hpp"
#include "util/unique_fd.hpp"

namespace tarv::test {
namespace {

constexpr int kDueJobs = 10000;
// Jobs without a payload, never rewritten by pruning: only the marking of an
// upgraded store marks their keys.
constexpr int kOtherJobs = 1000;

std::int64_t count_of(Store& store, const std::string& sql) {
  return store.with_lock([&](Connection& c) {
    auto count = c.prepare(sql);
    return count.step() ? count.column_int64(0) : -1;
  });
}

// Through the index of jobs with a payload: counted after every handler.
std::int64_t jobs_with_report(Store& store) {
  return count_of(store, "SELECT count(*) FROM records INDEXED BY jobs_payload_updated WHERE kind='jobs' AND " +
                             std::string(kJobHasPayload));
}

std::int64_t marked_keys(Store& store) { return count_of(store, "SELECT count(*) FROM status_marks"); }

// Sends GET /health on the connected socket and runs the service's handlers
// until the answer has come whole (or `give_up` holds): what came.
template <class GiveUp>
std::string ask_health(boost::asio::io_context& io, const UniqueFd& client, GiveUp give_up) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
  std::string answer;
  bool closed = false;
  EXPECT_TRUE(run_until(
      io,
      [&] {
        char buffer[4096];
        for (ssize_t n; !closed && (n = ::recv(client.get(), buffer, sizeof buffer, 0)) >= 0;) {
          if (n == 0) closed = true;
          answer.append(buffer, static_cast<std::size_t>(n));
        }
        return closed || give_up();
      },
      std::chrono::seconds(120)));
  return answer;
}

// The configuration of a service alone on loopback with the fake GitHub's
// App, whose first pruning pass runs as it starts. No comment is written
// without the bot's id, so the marks stay to be seen.
Json service_config(const TempDir& home, const FakeGitHub& github) {
  Json config = initial_config(home.path());
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  config["port"] = 0;
  config["catchUp"]["enabled"] = false;
  config["retentionDays"] = 7;
  config["app"] = github.app_block();
  config["app"].erase("botId");
  return config;
}

// The service started on the test's own io_context.
std::optional<StartedService> start_in_test_thread(boost::asio::io_context& io, const TempDir& home, const Json& config,
                                                   const FakeGitHub& github) {
  std::optional<StartedService> service;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, start_service(home.path(), config, std::make_shared<GitHubClient>(github.app_block())),
                        [&](std::exception_ptr error, StartedService started) {
                          failure = error;
                          if (!error) service.emplace(std::move(started));
                        });
  EXPECT_TRUE(run_until(io, [&] { return service || failure; }, std::chrono::seconds(60)));
  EXPECT_FALSE(failure);
  return service;
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return client;
}

// The first pruning pass runs as the service starts, and so does the one-off
// marking of the keys of a store written before the status marks; both go in
// batches that give way, so a /health sent once the service listens is
// answered while most of the 10,000 due jobs still hold their reports and
// most of their keys are still unmarked; then both finish, the keys of the
// jobs that pruning leaves alone marked too. The request is in the socket
// before the service's thread runs again, and that thread is this one, so no
// timing decides the order.
TEST(StartUpPasses, HealthIsAnsweredWhilePruningAndMarkingTenThousandJobsGoOn) {
  TempDir home;
  FakeGitHub github;
  setenv("TARV_GITHUB_API_URL", github.url().c_str(), 1);
  {
    auto store = open_store(home.path() / "service.sqlite");
    store->with_lock([](Connection& connection) {
      run_transaction(connection, [](Connection& c) {
        c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                              "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key',"
                              "'acme/widget#'||i,'repo','acme/widget','number',i,'state','completed','report',"
                              "json_object('summary','fine'),'updatedAt',?1) FROM n",
                              kDueJobs),
                  now_ms() - 30 * 86'400'000LL);
        c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                              "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key',"
                              "'acme/widget#'||i,'repo','acme/widget','number',i,'state','completed','updatedAt',?1) "
                              "FROM n",
                              kDueJobs + 1, kDueJobs + kOtherJobs),
                  now_ms() - 30 * 86'400'000LL);
        // A store of the build before the status marks: every key is to be
        // marked once.
        std::vector<std::string> triggers;
        {
          auto names = c.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND sql LIKE '%status_marks%'");
          while (names.step()) triggers.push_back(names.column_text(0));
        }
        for (const std::string& name : triggers) c.exec("DROP TRIGGER \"" + name + "\"");
        c.exec("DROP TABLE status_marks");
      });
    });
  }
  boost::asio::io_context io;
  std::optional<StartedService> service = start_in_test_thread(io, home, service_config(home, github), github);
  ASSERT_TRUE(service);
  Store& store = *service->state->store;

  UniqueFd client = connect_to(service->local_address.port);
  const std::string answer = ask_health(io, client, [] { return false; });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_GT(jobs_with_report(store), kDueJobs / 2) << "pruning held the service thread";
  EXPECT_LT(marked_keys(store), kDueJobs / 2) << "marking held the service thread";

  // Counted every few hundred handlers: a count after each of the passes'
  // many short turns would cost more than the passes.
  int turns = 0;
  EXPECT_TRUE(run_until(
      io,
      [&] {
        return ++turns % 256 == 0 && jobs_with_report(store) == 0 && marked_keys(store) == kDueJobs + kOtherJobs;
      },
      std::chrono::seconds(300)))
      << marked_keys(store) << " keys marked";
  run_async(io, shut_down_service(*service), std::chrono::seconds(60));
  unsetenv("TARV_GITHUB_API_URL");
}

std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// `count` finished jobs a month old, each with a report of 40 findings, some
// 6 KB of JSON: a job takes a few milliseconds to prune in the sanitizer
// build.
void store_jobs_with_long_reports(const std::filesystem::path& path, int count) {
  Json findings = Json::array();
  for (int i = 0; i < 40; ++i) {
    findings.push_back(Json{{"path", fmt::format("src/file_{}.cpp", i)}, {"line", i + 1},
                            {"title", fmt::format("Finding {}", i)}, {"body", "The value can be null here."}});
  }
  const std::string report = Json{{"summary", "fine"}, {"findings", findings}}.dump();
  auto store = open_store(path);
  store->with_lock([&](Connection& connection) {
    run_transaction(connection, [&](Connection& c) {
      c.execute(fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<{}) "
                            "INSERT INTO records SELECT 'jobs', 'j'||i, json_object('id','j'||i,'key',"
                            "'acme/widget#'||i,'repo','acme/widget','number',i,'state','completed','report',"
                            "json(?2),'updatedAt',?1) FROM n",
                            count),
                now_ms() - 30 * 86'400'000LL, report);
      put_repo_record(c, Json{{"name", "acme/widget"}, {"installation", 7}});
    });
  });
}

// The processor time of a turn of a pruning pass cut after each job: the
// median of a pass over 25 of those jobs in batches of one (cut by their
// count, so that the figure does not rest on the cut by time under test).
std::chrono::nanoseconds pruning_of_one_job(const std::filesystem::path& path) {
  store_jobs_with_long_reports(path, 25);
  auto store = open_store(path);
  PruningCursor cursor = store->with_lock([](Connection& c) { return start_pruning(c, 7); });
  std::vector<std::chrono::nanoseconds> batches;
  for (bool left = true; left;) {
    const auto before = thread_cpu_time();
    left = store->with_lock([&](Connection& c) { return prune_expired_batch(c, cursor, 1); });
    batches.push_back(thread_cpu_time() - before);
  }
  std::nth_element(batches.begin(), batches.begin() + batches.size() / 2, batches.end());
  return batches[batches.size() / 2];
}

// A long pruning pass (jobs whose reports are costly to read and write) goes
// on while signed webhooks arrive one after another, each on a connection of
// its own: each is answered and recorded while most of the pass is still to
// come, and no turn of the service's thread, the pass's included, takes more
// processor time than a pass's slice and a dozen turns of a pass cut after
// each job, measured here before and after the service's pass (the greater).
// Time the thread did not run counts in neither figure, so a loaded machine
// does not change the test. A batch that ends by its count of jobs (64)
// rather than by time takes several times the bound, and a turn of the
// service's pass a few times less.
TEST(StartUpPasses, WebhooksAreAnsweredBetweenShortSlicesOfALongPruningPass) {
  constexpr int kJobs = 600;
  constexpr int kJobTurnsInTheBound = 12;
  TempDir home;
  const std::chrono::nanoseconds one_job_before = pruning_of_one_job(home.path() / "before.sqlite");
  FakeGitHub github;
  setenv("TARV_GITHUB_API_URL", github.url().c_str(), 1);
  store_jobs_with_long_reports(home.path() / "service.sqlite", kJobs);
  Json config = service_config(home, github);
  config["app"]["webhookSecret"] = "webhook-secret";
  boost::asio::io_context io;
  std::optional<StartedService> service = start_in_test_thread(io, home, config, github);
  ASSERT_TRUE(service);
  Store& store = *service->state->store;

  // Runs the service's handlers one at a time until `done`, keeping the most
  // processor time any one of them took.
  std::chrono::nanoseconds longest_turn{0};
  auto run_turns_until = [&](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    io.restart();
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const auto before = thread_cpu_time();
      io.run_one_for(std::chrono::milliseconds(10));
      longest_turn = std::max(longest_turn, thread_cpu_time() - before);
      if (io.stopped()) io.restart();
    }
    return true;
  };

  for (int i = 0; i < 5; ++i) {
    const std::string body = fmt::format(
        R"({{"action":"opened","number":{},"pull_request":{{"updated_at":"2024-05-06T07:08:09Z"}},)"
        R"("repository":{{"full_name":"acme/widget"}},"installation":{{"id":7}}}})",
        100'000 + i);
    const std::string delivery = fmt::format("delivery-{}", i);
    const std::string request = fmt::format(
        "POST /webhooks/github HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
        "X-GitHub-Event: pull_request\r\nX-GitHub-Delivery: {}\r\nX-Hub-Signature-256: sha256={}\r\n"
        "Content-Length: {}\r\n\r\n{}",
        delivery, hmac_sha256_hex("webhook-secret", body), body.size(), body);
    UniqueFd client = connect_to(service->local_address.port);
    ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    ASSERT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
    std::string answer;
    bool closed = false;
    ASSERT_TRUE(run_turns_until([&] {
      char buffer[4096];
      for (ssize_t n; !closed && (n = ::recv(client.get(), buffer, sizeof buffer, 0)) >= 0;) {
        if (n == 0) closed = true;
        answer.append(buffer, static_cast<std::size_t>(n));
      }
      return closed;
    }));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 202")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"accepted":true})")) << answer;
    EXPECT_EQ(count_of(store, "SELECT count(*) FROM receipts WHERE id='" + delivery + "'"), 1) << delivery;
    EXPECT_GT(jobs_with_report(store), kJobs / 2) << "the pass was not long enough to show anything";
  }

  EXPECT_TRUE(run_turns_until([&] { return jobs_with_report(store) == 0; }));
  const std::chrono::nanoseconds one_job = std::max(one_job_before, pruning_of_one_job(home.path() / "after.sqlite"));
  EXPECT_LT(longest_turn, kPassSlice + kJobTurnsInTheBound * one_job) << "a turn of the service's thread held it";
  run_async(io, shut_down_service(*service), std::chrono::seconds(60));
  unsetenv("TARV_GITHUB_API_URL");
}

// The service listens before it opens its store, which for a store of an
// earlier build means building its new indexes: /health is answered while
// the open still waits (here on a write lock another connection holds), and
// the start completes once the store is free.
TEST(StartUpPasses, HealthIsAnsweredWhileTheStoreOpens) {
  TempDir home;
  const auto path = home.path() / "service.sqlite";
  open_store(path).reset();
  Connection holder(path.string(), SQLITE_OPEN_READWRITE, nullptr);
  holder.exec("BEGIN EXCLUSIVE");

  Json config = initial_config(home.path());
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  const std::uint16_t port = free_loopback_port();
  config["port"] = port;
  config["catchUp"]["enabled"] = false;
  boost::asio::io_context io;
  std::optional<StartedService> service;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, start_service(home.path(), config, nullptr),
                        [&](std::exception_ptr error, StartedService started) {
                          failure = error;
                          if (!error) service.emplace(std::move(started));
                        });

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  UniqueFd client;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        if (failure) return true;
        UniqueFd attempt(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
        client = std::move(attempt);
        return true;
      },
      std::chrono::seconds(60)));
  ASSERT_FALSE(failure) << "the start failed before the service listened";
  const std::string answer = ask_health(io, client, [&] { return failure != nullptr; });
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_FALSE(service || failure) << "the store opened while another connection held it";

  holder.exec("COMMIT");
  ASSERT_TRUE(run_until(io, [&] { return service || failure; }, std::chrono::seconds(60)));
  ASSERT_FALSE(failure);
  run_async(io, shut_down_service(*service), std::chrono::seconds(60));
}

}  // namespace
}  // namespace tarv::test
