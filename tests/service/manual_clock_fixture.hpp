// A service state in the test's own process: the store in a temporary home,
// the real GitHub client against the fake GitHub, and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "async_support.hpp"
#include "fakes/fake_github.hpp"
#include "github/github_client.hpp"
#include "service/records.hpp"
#include "service/service_state.hpp"
#include "store/event_queue.hpp"
#include "store/store.hpp"
#include "test_support.hpp"

namespace tarv::test {

class ManualClockTest : public ::testing::Test {
 protected:
  // 2023-11-14T22:13:20.000Z
  static constexpr std::int64_t kStart = 1'700'000'000'000;

  ManualClockTest() {
    setenv("TARV_GITHUB_API_URL", github_.url().c_str(), 1);
    state_ = std::make_shared<ServiceState>();
    state_->config = {{"app", github_.app_block()}, {"retentionDays", 7}};
    state_->github = std::make_shared<GitHubClient>(github_.app_block());
    state_->clock = [now = now_] { return *now; };
    state_->store = open_store(home_.path() / "service.sqlite", state_->clock);
    // One pass does all the status step's work, however slow the machine.
    state_->status_share = std::chrono::minutes(10);
    github_.add_repo("acme/widget", 7);
    github_.add_repo("acme/gadget", 8);
  }
  ~ManualClockTest() override { unsetenv("TARV_GITHUB_API_URL"); }

  void advance(std::int64_t ms) { *now_ += ms; }
  std::int64_t now() const { return *now_; }

  template <class Fn>
  auto with_store(Fn fn) {
    return state_->store->with_lock([&](Connection& connection) { return fn(connection); });
  }

  void enroll(const std::string& name, std::int64_t installation, Json extra = Json::object()) {
    Json repo = {{"name", name}, {"installation", installation}, {"worker", "local"}, {"policy", "everyone"},
                 {"authors", Json::array()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) repo[it.key()] = it.value();
    with_store([&](Connection& connection) { put_repo_record(connection, repo); });
  }

  std::vector<Json> jobs() {
    return with_store([](Connection& connection) { return select_records(connection, kJobsKind); });
  }

  // Runs the coroutine to its end; gives what it wrote on standard error.
  template <class T>
  std::string stderr_of(boost::asio::awaitable<T> task) {
    ::testing::internal::CaptureStderr();
    try {
      run_async(std::move(task));
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return ::testing::internal::GetCapturedStderr();
  }

  TempDir home_;
  FakeGitHub github_;
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(kStart);
  std::shared_ptr<ServiceState> state_;
};

}  // namespace tarv::test
