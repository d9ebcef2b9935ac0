/*
 * Prepares and drives a review from webhook to posted review. The constructor sets up homes,
 * configurations, environments, git commits and the fake GitHub's pull request without starting a
 * runtime; start() writes the configurations and store records and launches the processes. After
 * that the road is worked from outside: webhooks over HTTP, pushes through git and the fake
 * GitHub, jobs read from the service's store. split_ decides throughout whether the worker has a
 * process of its own or shares the service's.
 */
#include "fakes/review_road.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/git_repo.hpp"
#include "service/records.hpp"
#include "store/store.hpp"
#include "util/secret.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

namespace {

// Awaited in a runtime's output as the sign that it is up, so it must match the program's message
// to the letter.
constexpr const char* kRunningLine = " running. Press Ctrl-C to stop.\n";

std::map<std::string, std::string> road_env(const fs::path& home, const std::string& github_url) {
  return {{"TARV_HOME", home.string()},
          {"HOME", home.string()},
          {"PATH", "/usr/bin:/bin"},
          {"TARV_GITHUB_API_URL", github_url},
          {"TARV_GITHUB_WEB_URL", github_url}};
}

}  // namespace

// Any role but "both" gives two runtimes. With one, worker_home_ is the service's home, and
// worker_config() and worker_env() return the service's, so the worker settings below reach the
// right runtime either way.
ReviewRoad::ReviewRoad(const std::string& worker_role) : split_(worker_role != "both") {
  service_home_ = dir_ / "service";
  worker_home_ = split_ ? dir_ / "worker" : service_home_;
  // Chosen before anything listens, because the configurations have to name the port in advance.
  port_ = free_loopback_port();
  const std::string service_url = "http://127.0.0.1:" + std::to_string(port_);

  service_config_ = initial_config(service_home_);
  service_config_["role"] = split_ ? "service" : "both";
  service_config_["port"] = port_;
  service_config_["serviceUrl"] = service_url;
  service_config_["app"] = github.app_block();
  // Set after app_block(), whose assignment replaces the whole "app" object.
  // deliver_pull_request() signs with the same secret.
  service_config_["app"]["webhookSecret"] = kWebhookSecret;
  service_config_["app"]["slug"] = "tarv-test";
  service_config_["catchUp"]["enabled"] = false;
  service_env_ = road_env(service_home_, github.url());
  if (split_) {
    worker_config_ = initial_config(worker_home_);
    worker_config_["role"] = "worker";
    worker_config_["serviceUrl"] = service_url;
    worker_env_ = road_env(worker_home_, github.url());
  }
  // As setup leaves them: a model of the Codex stand-in's catalogue.
  worker_config()["worker"]["model"] = "gpt-5.5";
  worker_config()["worker"]["effort"] = "high";
  FakeCodex::link_into(bin_dir());
  worker_env()["PATH"] = bin_dir().string() + ":/usr/bin:/bin";

  // main holds the file; the pull request adds its second line.
  github.add_repo(kRepo, kInstallation);
  const fs::path git = github.git_repo(kRepo);
  base_ = git_commit(git, {{kPath, "int a;\n"}}, {}, "Start");
  head_ = git_commit(git, {{kPath, "int a;\nint* p = 0;\n"}}, {base_}, "Add a pointer");
  git_set_ref(git, "refs/heads/main", base_);
  git_set_ref(git, "refs/pull/" + std::to_string(kNumber) + "/head", head_);
  Json pull = FakeGitHub::make_pull(kNumber, head_);
  // Names the commit just made, so that the pull request and the git repository agree on the base.
  pull["base"]["sha"] = base_;
  pull["title"] = "Add a pointer";
  github.add_pull(kRepo, pull);

  codex.emplace(worker_home_);
  codex->set(Json{{"account", {{"type", "chatgpt"}}}, {"exec", {{"final", report_with_one_finding().dump()}}}});
}

// A graceful stop still, so that no review child outlives a failed test.
ReviewRoad::~ReviewRoad() {
  // stop() has already waited for the processes once stopped_ is set. stop_worker() and
  // kill_worker() leave the flag alone, so a runtime that remains is still ended here.
  if (!stopped_) stop();
}

Json ReviewRoad::report_with_one_finding() {
  const Json finding = {{"title", "Null pointer"}, {"body", "p is never set."}, {"path", kPath},
                        {"line", kAddedLine},     {"severity", "high"}};
  return Json{{"summary", "One problem."}, {"findings", {finding}}};
}

// Configurations are saved here, so later changes to them do not reach the runtimes. The service
// is up before the worker, whose serviceUrl points to it, is launched. A failed ASSERT_TRUE leaves
// only this function; the test itself goes on unless it checks for that.
void ReviewRoad::start() {
  save_config(service_home_, service_config_);
  if (split_) save_config(worker_home_, worker_config_);
  // Enrollment and pairing, as `enroll` and `pair` would leave them.
  const Json& worker = worker_config()["worker"];
  auto store = open_store(service_home_ / "service.sqlite");
  store->with_lock([&](Connection& connection) {
    put_repo_record(connection, Json{{"name", kRepo},
                                     {"installation", kInstallation},
                                     {"worker", worker["id"]},
                                     {"policy", "everyone"},
                                     {"authors", Json::array()},
                                     {"enrolledAt", 1}});
    // The service's store gets only a digest, while the token itself stays in the worker's
    // configuration. For the role "both" no worker record is written.
    if (split_) {
      const std::string id = worker["id"];
      put_record(connection, kWorkersKind, id,
                 Json{{"id", id}, {kWorkerTokenDigestMember, worker_token_digest(worker["token"].get<std::string>())}});
    }
  });
  // Lets go of the store before the service process opens the same file.
  store.reset();

  service_run_.emplace(std::vector<std::string>{"run"}, service_env_);
  ASSERT_TRUE(service_run_->wait_for_output(kRunningLine)) << service_run_->err();
  if (split_) {
    worker_run_.emplace(std::vector<std::string>{"run"}, worker_env_);
    ASSERT_TRUE(worker_run_->wait_for_output(kRunningLine)) << worker_run_->err();
  }
}

void ReviewRoad::stop() {
  stopped_ = true;
  // The worker ends first, while the service it talks to still runs. EXPECT_EQ lets the loop go
  // on, so a worker that ends badly does not leave the service running. Both runs stay in place,
  // and their output can still be read.
  for (auto* run : {&worker_run_, &service_run_}) {
    if (!*run) continue;
    (*run)->signal(SIGTERM);
    EXPECT_EQ((*run)->wait_exit(), 0) << (*run)->err();
  }
}

void ReviewRoad::stop_worker() {
  ASSERT_TRUE(split_ && worker_run_);
  worker_run_->signal(SIGTERM);
  EXPECT_EQ(worker_run_->wait_exit(), 0) << worker_run_->err();
  // Saved before the run is dropped, so that worker_err() covers every worker runtime of the test
  // in order.
  stopped_worker_err_ += worker_run_->err();
  worker_run_.reset();
}

// For the role "both" this empties service_run_: service_err() then starts afresh with the next
// runtime, while worker_err() keeps the earlier output.
void ReviewRoad::kill_worker() {
  auto& run = split_ ? worker_run_ : service_run_;
  ASSERT_TRUE(run);
  run->signal(SIGKILL);
  EXPECT_EQ(run->wait_exit(), -1);
  stopped_worker_err_ += run->err();
  run.reset();
}

// Needs stop_worker() or kill_worker() first. The new runtime gets the current environment, but
// the configuration is not saved again, so a change made to it since start() has no effect.
void ReviewRoad::restart_worker() {
  auto& run = split_ ? worker_run_ : service_run_;
  ASSERT_TRUE(!run);
  run.emplace(std::vector<std::string>{"run"}, split_ ? worker_env_ : service_env_);
  ASSERT_TRUE(run->wait_for_output(kRunningLine)) << run->err();
}

RawResponse ReviewRoad::deliver_pull_request(const std::string& action, const std::string& delivery_id) {
  const Json body = {{"action", action},
                     {"number", kNumber},
                     {"pull_request", {{"updated_at", "2026-01-02T00:00:00Z"}}},
                     {"repository", {{"full_name", kRepo}}},
                     {"installation", {{"id", kInstallation}}}};
  // Serialised once, because the signature must cover exactly the bytes that are sent.
  const std::string text = body.dump();
  return http_exchange(port_, "POST", "/webhooks/github",
                       {{"X-GitHub-Event", "pull_request"},
                        {"X-GitHub-Delivery", delivery_id},
                        {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(kWebhookSecret, text)}},
                       text);
}

std::vector<Json> ReviewRoad::jobs() {
  auto store = open_store(service_home_ / "service.sqlite");
  return store->with_lock([](Connection& connection) { return select_records(connection, kJobsKind); });
}

// Each push builds on the previous head, so repeated ones form a chain. The git ref moves before
// the pull request does, so a reader that learns the new sha from the pull request finds it in
// git. No webhook is sent; the test delivers one itself.
std::string ReviewRoad::push_head(const std::string& line) {
  const fs::path git = github.git_repo(kRepo);
  head_ = git_commit(git, {{kPath, "int a;\n" + line + "\n"}}, {head_}, "Change the pointer");
  git_set_ref(git, "refs/pull/" + std::to_string(kNumber) + "/head", head_);
  github.with_state([&](FakeGitHubState& state) {
    for (Json& pull : state.repos.at(kRepo).pulls) {
      if (pull["number"] == kNumber) {
        pull["head"]["sha"] = head_;
        pull["updated_at"] = "2026-01-03T00:00:00Z";
      }
    }
  });
  return head_;
}

std::vector<Json> ReviewRoad::wait_for_jobs(const std::function<bool(const std::vector<Json>&)>& ready,
                                            std::chrono::milliseconds limit) {
  std::vector<Json> found;
  eventually(
      [&] {
        found = jobs();
        return ready(found);
      },
      limit);
  // Asks once more about the last jobs read, since the result of the wait is not used; ready must
  // therefore give the same answer for the same jobs.
  return ready(found) ? found : std::vector<Json>();
}

Json ReviewRoad::wait_for_job(const std::function<bool(const Json&)>& ready, std::chrono::milliseconds limit) {
  const auto found =
      wait_for_jobs([&](const std::vector<Json>& all) { return all.size() == 1 && ready(all[0]); }, limit);
  return found.empty() ? Json() : found[0];
}

std::vector<Json> ReviewRoad::reviews() {
  return github.with_state([](FakeGitHubState& state) { return state.repos.at(kRepo).reviews[kNumber]; });
}

std::string ReviewRoad::service_err() const { return service_run_ ? service_run_->err() : std::string(); }

std::string ReviewRoad::worker_err() const {
  const auto& run = split_ ? worker_run_ : service_run_;
  return stopped_worker_err_ + (run ? run->err() : std::string());
}

std::string ReviewRoad::worker_logs() const {
  std::string logs;
  // With an error code, a missing logs directory gives an empty text instead of an exception.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(worker_home_ / "logs", error)) {
    logs += entry.path().filename().string() + ":\n" + read_file(entry.path());
  }
  return logs;
}

}  // namespace tarv::test
