// The service in the test's own thread, driven one handler at a time: what
// start-up does with stored data never keeps /health waiting.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "async_support.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "service/service_runtime.hpp"
#include "service/service_state.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/unique_fd.hpp"

namespace tarv::test {
namespace {

constexpr int kDueJobs = 10000;

// Through the index of jobs with a payload: counted after every handler.
std::int64_t jobs_with_report(Store& store) {
  return store.with_lock([](Connection& c) {
    auto count = c.prepare("SELECT count(*) FROM records INDEXED BY jobs_payload_updated WHERE kind='jobs' AND " +
                           std::string(kJobHasPayload));
    return count.step() ? count.column_int64(0) : -1;
  });
}

// The first pruning pass runs as the service starts; its batches give way, so
// a /health sent once the service listens is answered while most of its
// 10,000 due jobs still hold their reports, and the pass then prunes them all.
// The request is in the socket before the service's thread runs again, and
// that thread is this one, so no timing decides the order.
TEST(StartUpPasses, HealthIsAnsweredWhileAPruningPassOfTenThousandDueJobsGoesOn) {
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
        // Their status comments are current: the test is about pruning.
        c.execute("DELETE FROM status_marks");
      });
    });
  }
  Json config = initial_config(home.path());
  config["role"] = "service";
  config["bind"] = "127.0.0.1";
  config["port"] = 0;
  config["catchUp"]["enabled"] = false;
  config["retentionDays"] = 7;
  config["app"] = github.app_block();

  boost::asio::io_context io;
  std::optional<StartedService> service;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, start_service(home.path(), config, std::make_shared<GitHubClient>(github.app_block())),
                        [&](std::exception_ptr error, StartedService started) {
                          failure = error;
                          if (!error) service.emplace(std::move(started));
                        });
  ASSERT_TRUE(run_until(io, [&] { return service || failure; }, std::chrono::seconds(60)));
  ASSERT_FALSE(failure);
  Store& store = *service->state->store;

  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service->local_address.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);

  std::string answer;
  bool closed = false;
  ASSERT_TRUE(run_until(
      io,
      [&] {
        char buffer[4096];
        for (ssize_t n; !closed && (n = ::recv(client.get(), buffer, sizeof buffer, 0)) >= 0;) {
          if (n == 0) closed = true;
          answer.append(buffer, static_cast<std::size_t>(n));
        }
        return closed;
      },
      std::chrono::seconds(120)));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  const std::int64_t left = jobs_with_report(store);
  EXPECT_GT(left, kDueJobs / 2) << "the pass held the service thread";

  EXPECT_TRUE(run_until(io, [&] { return jobs_with_report(store) == 0; }, std::chrono::seconds(300)));
  run_async(io, shut_down_service(*service), std::chrono::seconds(60));
  unsetenv("TARV_GITHUB_API_URL");
}

}  // namespace
}  // namespace tarv::test
