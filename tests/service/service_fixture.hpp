// The service started by `tarv run` on 127.0.0.1 with a temporary home, and
// the requests that GitHub, the administrative client and workers send it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "service/records.hpp"
#include "store/event_queue.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/secret.hpp"

namespace tarv::test {

inline const std::string kAdminToken = "admin-token-0123456789abcdef0123456789abcdef";
inline const std::string kSecret = "webhook-secret";
inline const std::string kWorkerToken = "worker-token-0123456789abcdef0123456789abcdef";

inline std::string signature_of(std::string_view body, std::string_view secret = kSecret) {
  return "sha256=" + hmac_sha256_hex(secret, body);
}

inline Json error_body(std::string_view text) { return Json{{"error", text}}; }

// The service runs as `tarv run` with the role "service" (or "both") on a
// free port of 127.0.0.1 and a temporary home.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : config_(initial_config(home_.path())) {
    config_["role"] = "service";
    config_["bind"] = "127.0.0.1";
    config_["port"] = free_loopback_port();
    config_["adminToken"] = kAdminToken;
    // The App of the fake GitHub, so that the service's own calls (the
    // redelivery check at start, event processing) reach it.
    config_["app"] = github_.app_block();
    config_["app"]["webhookSecret"] = kSecret;
    config_["app"]["slug"] = "tarv-test";
    config_["worker"]["id"] = "local";
    config_["worker"]["token"] = kWorkerToken;
    // Tests that want the start-up catch-up turn it on.
    config_["catchUp"]["enabled"] = false;
  }

  ~ServiceTest() override {
    if (run_ && running_) stop();
  }

  template <class Fn>
  auto with_store(Fn fn) {
    auto store = open_store(home_.path() / "service.sqlite");
    return store->with_lock([&](Connection& connection) { return fn(connection); });
  }

  std::map<std::string, std::string> env() const {
    return {{"TARV_HOME", home_.path().string()},
            {"HOME", home_.path().string()},
            {"PATH", "/usr/bin:/bin"},
            {"TARV_GITHUB_API_URL", github_.url()}};
  }

  void start() {
    save_config(home_.path(), config_);
    run_.emplace(std::vector<std::string>{"run"}, env());
    ASSERT_TRUE(run_->wait_for_output(" running. Press Ctrl-C to stop.\n")) << run_->err();
    running_ = true;
    port_ = config_["port"].get<std::uint16_t>();
  }

  // SIGTERM, as systemd stops it; the run ends with status 0.
  void stop() {
    running_ = false;
    run_->signal(SIGTERM);
    EXPECT_EQ(run_->wait_exit(), 0) << run_->err();
  }

  RawResponse request(std::string_view method, std::string_view target, HeaderList headers = {},
                      std::string_view body = {}) {
    return http_exchange(port_, method, target, headers, body);
  }

  RawResponse admin(std::string_view method, std::string_view action, std::string_view body = {}) {
    return request(method, "/admin/" + std::string(action),
                   {{"Authorization", "Bearer " + kAdminToken}}, body);
  }

  RawResponse deliver(std::string_view event, std::string_view body, std::string_view delivery) {
    return request("POST", "/webhooks/github",
                   {{"X-GitHub-Event", std::string(event)},
                    {"X-GitHub-Delivery", std::string(delivery)},
                    {"X-Hub-Signature-256", signature_of(body)}},
                   body);
  }

  std::vector<Json> events() {
    return with_store([](Connection& connection) { return pending_events(connection); });
  }

  bool has_receipt(std::string_view delivery) {
    return with_store([&](Connection& connection) {
      auto statement = connection.prepare("SELECT count(*) FROM receipts WHERE id=?");
      statement.bind(1, delivery);
      statement.step();
      return statement.column_int64(0) > 0;
    });
  }

  void enroll(const Json& repo) {
    with_store([&](Connection& connection) { put_repo_record(connection, repo); });
  }

  TempDir home_;
  FakeGitHub github_;
  Json config_;
  std::optional<BackgroundTarv> run_;
  bool running_ = false;
  std::uint16_t port_ = 0;
};

inline void expect_answer(const RawResponse& response, int status, const Json& body) {
  EXPECT_EQ(response.status, status);
  EXPECT_EQ(response.body, body.dump());
  EXPECT_EQ(response.headers.at("content-type"), "application/json");
  EXPECT_EQ(response.headers.at("cache-control"), "no-store");
}

}  // namespace tarv::test
