// The whole review road on one machine: the fake GitHub with one enrolled
// repository and an open pull request that adds one line, the service and the
// worker as real `tarv run` processes, and the Codex stand-in first on the
// worker's PATH. With the role "worker" the service (role "service") and the
// worker run from two homes; with the role "both" one runtime does both.
// A test may change the configurations, the environment or the Codex rules
// before start().
#pragma once

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/background_tarv.hpp"
#include "fakes/fake_codex.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/raw_http.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

namespace tarv::test {

class ReviewRoad {
 public:
  static constexpr const char* kRepo = "acme/widget";
  static constexpr std::int64_t kInstallation = 7;
  static constexpr std::int64_t kNumber = 12;
  static constexpr const char* kWebhookSecret = "webhook-secret";
  // The pull request adds line 2 of this file.
  static constexpr const char* kPath = "src/a.cc";
  static constexpr int kAddedLine = 2;

  // worker_role: "worker" (two runtimes) or "both" (one).
  explicit ReviewRoad(const std::string& worker_role = "worker");
  // Stops what still runs, as stop() does.
  ~ReviewRoad();
  ReviewRoad(const ReviewRoad&) = delete;
  ReviewRoad& operator=(const ReviewRoad&) = delete;

  bool split() const { return split_; }
  const std::filesystem::path& service_home() const { return service_home_; }
  const std::filesystem::path& worker_home() const { return worker_home_; }
  // The worker's bin directory, first on its PATH: the Codex stand-in (and
  // python3 for it).
  std::filesystem::path bin_dir() const { return dir_ / "bin"; }
  std::uint16_t port() const { return port_; }
  // The runtimes' process ids (the same for the role "both"); -1 before start().
  pid_t service_pid() const { return service_run_ ? service_run_->pid() : -1; }
  pid_t worker_pid() const {
    const auto& run = split_ ? worker_run_ : service_run_;
    return run ? run->pid() : -1;
  }
  // The sha of the pull request's head (the latest push) and of main (its
  // base).
  const std::string& head() const { return head_; }
  const std::string& base() const { return base_; }

  // A report with one finding on the added line.
  static Json report_with_one_finding();

  // Saves the configurations (enrollment and the worker's pairing go straight
  // into the service's store) and starts the runtimes; each has announced
  // itself when this returns.
  void start();
  // SIGTERM to the worker, then to the service; each must end with status 0.
  void stop();
  // The worker's runtime alone (two runtimes only): SIGTERM, which must end it
  // with status 0, and a new runtime on the same home.
  void stop_worker();
  void restart_worker();
  // SIGKILL to the worker's runtime (the only one for the role "both"); then
  // restart_worker() starts it again, also for the role "both".
  void kill_worker();

  // A signed pull_request delivery of kNumber; the HTTP answer.
  RawResponse deliver_pull_request(const std::string& action, const std::string& delivery_id);
  RawResponse deliver_opened(const std::string& delivery_id) { return deliver_pull_request("opened", delivery_id); }
  // A push to the pull request: a new head commit that changes the added
  // line to `line`, served by git and the pull request; its sha.
  std::string push_head(const std::string& line);

  std::vector<Json> jobs();
  // The jobs once `ready` holds for them; empty when that does not happen in
  // time.
  std::vector<Json> wait_for_jobs(const std::function<bool(const std::vector<Json>&)>& ready,
                                  std::chrono::milliseconds limit);
  // The one job once `ready` holds for it; null when that does not happen in
  // time.
  Json wait_for_job(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds limit);
  // The reviews GitHub holds for the pull request.
  std::vector<Json> reviews();
  // The standard error of the service's and the worker's runtime (the same
  // runtime for the role "both").
  std::string service_err() const;
  std::string worker_err() const;
  // Every job log of the worker, for failure messages.
  std::string worker_logs() const;

  // For the role "both" the worker's configuration and environment are the
  // service's.
  Json& service_config() { return service_config_; }
  Json& worker_config() { return split_ ? worker_config_ : service_config_; }
  std::map<std::string, std::string>& service_env() { return service_env_; }
  std::map<std::string, std::string>& worker_env() { return split_ ? worker_env_ : service_env_; }

  FakeGitHub github;
  std::optional<FakeCodex> codex;  // rules: a ChatGPT account, report_with_one_finding()

 private:
  bool split_ = true;
  bool stopped_ = false;
  TempDir dir_;
  std::filesystem::path service_home_;
  std::filesystem::path worker_home_;
  std::uint16_t port_ = 0;
  Json service_config_;
  Json worker_config_;
  std::map<std::string, std::string> service_env_;
  std::map<std::string, std::string> worker_env_;
  std::string head_;
  std::string base_;
  std::optional<BackgroundTarv> service_run_;
  std::optional<BackgroundTarv> worker_run_;
  std::string stopped_worker_err_;  // of runtimes that stop_worker() ended
};

}  // namespace tarv::test
