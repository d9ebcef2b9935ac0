// The review road with the real Codex CLI, installed here from its pinned
// lock file, in a network of the test's own: Codex reaches only a stand-in of
// the model API on loopback, whose scripted model calls tarv's inspection
// tools through Codex and answers with a finding built from what they showed;
// the service publishes it on the fake GitHub, also from a worker whose home
// is reached through a link, whose expired review `cleanup` then sweeps. And
// a review that delegates a
// task leaves no process behind when its worker stops or is killed during
// that task; a killed one's review resumes with the restarted worker.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "async_support.hpp"
#include "fakes/fake_responses.hpp"
#include "fakes/private_network.hpp"
#include "fakes/review_road.hpp"
#include "fakes/tarv_process.hpp"
#include "provider/model_catalog.hpp"
#include "store/store.hpp"
#include "test_support.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kModelKey = "model-key-0123456789";

fs::path codex_cli() { return fs::path(TARV_SOURCE_DIR) / "tests" / "codex" / "node_modules" / ".bin" / "codex"; }

// The model's two answers: read the diff of the changed file through Codex,
// then report the line it added.
std::vector<FakeResponses::Turn> diff_then_report() {
  const std::string path = ReviewRoad::kPath;
  return {
      [path](const Json&) {
        return FakeResponses::exec_call("call_diff", "const r = await tools.mcp__tarv_inspection__diff({path: \"" +
                                                         path + "\"});\ntext(JSON.parse(r.content[0].text).patch);\n");
      },
      [path](const Json& request) {
        std::string added = "no diff seen";
        for (const std::string& text : FakeResponses::tool_output_texts(request, "call_diff")) {
          const auto at = text.find("\n+int");
          if (at != std::string::npos) added = text.substr(at + 2, text.find('\n', at + 1) - at - 2);
        }
        const Json report{{"summary", "A pointer is left null."},
                          {"findings", Json::array({Json{{"title", "Null pointer"},
                                                         {"body", "The change adds `" + added + "`."},
                                                         {"path", path},
                                                         {"line", ReviewRoad::kAddedLine},
                                                         {"severity", "high"}}})}};
        return FakeResponses::message(report.dump());
      },
  };
}

// The worker's Codex is the real one, and the operator's Codex configuration
// routes the model to the stand-in (a proxy, whose credential the worker
// hands on to delegated reviews).
void route_to_stand_in(ReviewRoad& road, const FakeResponses& model) {
  const fs::path home = road.worker_home();
  // The operator's Codex configuration routes the model to the stand-in.
  fs::create_directories(home / ".codex");
  write_file(home / ".codex" / "config.toml", "model_provider = \"stand_in\"\n"
                                              "[model_providers.stand_in]\n"
                                              "name = \"Model stand-in\"\n"
                                              "base_url = \"" + model.base_url() + "\"\n"
                                              "wire_api = \"responses\"\n"
                                              "env_key = \"TARV_TEST_MODEL_KEY\"\n");
  road.worker_env()["TARV_TEST_MODEL_KEY"] = kModelKey;
  Json& worker = road.worker_config()["worker"];
  worker["codex"] = codex_cli().native();

  // The model and effort come from the catalogue the routed Codex offers.
  {
    ScopedEnvironment env;
    env.set("HOME", home.native());
    env.set("TARV_TEST_MODEL_KEY", kModelKey);
    env.unset("CODEX_HOME");
    const Json catalog = run_async(read_model_catalog(worker, home, CancellationToken()), 60s);
    const Json& first = catalog.at("models").at(0);
    worker["model"] = first.at("model");
    worker["effort"] = first.at("supportedReasoningEfforts").at(0).at("reasoningEffort");
  }
}

TEST(RealCodex, ReviewRoadPublishesTheModelsFindingFromTheInspectionTools) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  // First, so that every server and process of the test lives in it.
  enter_private_network();

  FakeResponses model(kModelKey);
  model.script(diff_then_report());
  ReviewRoad road("both");
  const fs::path home = road.worker_home();
  route_to_stand_in(road, model);

  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json job = road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 120s);
  road.stop();
  ASSERT_FALSE(job.is_null()) << road.service_err() << road.worker_logs();
  const std::vector<Json> posted = road.reviews();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0]["comments"].size(), 1u);
  EXPECT_EQ(posted[0]["comments"][0]["line"], ReviewRoad::kAddedLine);
  EXPECT_NE(posted[0]["comments"][0]["body"].get<std::string>().find("The change adds `int* p = 0;`."),
            std::string::npos)
      << posted[0].dump();
  EXPECT_EQ(model.requests().size(), 2u);
  // Codex made the call on tarv's own inspection server.
  const std::string id = job["id"];
  EXPECT_NE(read_file(home / "reviews" / id / "events.jsonl")
                .find(R"("type":"mcp_tool_call","server":"tarv_inspection","tool":"diff")"),
            std::string::npos);
}

// The transcripts Codex saved under `dir` for the session.
std::vector<fs::path> session_transcripts(const fs::path& dir, const std::string& session) {
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with("rollout-") && name.find(session) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// Servers often reach the home through a link (/home itself one). Here
// TARV_HOME names a link to the worker's home and the stored codexHome is
// spelt through it: Codex writes its report (it refuses any file whose path
// runs through a link), the review is published, and once it has expired
// `cleanup` sweeps its files and Codex's transcript through the same link.
TEST(RealCodex, AWorkerHomeReachedThroughALinkPublishesItsReviewAndSweepsItOnceExpired) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  enter_private_network();

  FakeResponses model(kModelKey);
  model.script(diff_then_report());
  ReviewRoad road("worker");
  const fs::path home = road.worker_home();
  route_to_stand_in(road, model);
  const fs::path link = home.parent_path() / "link-to-worker-home";
  fs::create_symlink(home, link);
  road.worker_env()["TARV_HOME"] = link.native();
  road.worker_config()["worker"]["codexHome"] = (link / "codex").native();

  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  const Json job = road.wait_for_job(
      [](const Json& job) { return job["state"] == "completed" || job["state"] == "paused"; }, 120s);
  road.stop_worker();
  ASSERT_EQ(job["state"], "completed") << job.dump() << "\n" << road.worker_err() << road.worker_logs();
  ASSERT_EQ(road.reviews().size(), 1u);
  EXPECT_EQ(road.worker_err().find("Review retention cleanup deferred"), std::string::npos) << road.worker_err();
  const std::string id = job["id"];
  const std::string session = job["session"];
  ASSERT_TRUE(fs::is_directory(home / "reviews" / id));
  ASSERT_FALSE(session_transcripts(home / "codex" / "sessions", session).empty());

  // Finished ten days ago, past the retention period.
  {
    auto store = open_store(road.service_home() / "service.sqlite");
    store->with_lock([&](Connection& connection) {
      Json expired = select_record(connection, "jobs", id).value();
      expired["updatedAt"] = now_ms() - 10 * 86'400'000LL;
      put_record(connection, "jobs", id, expired);
    });
  }
  const TarvRun run = run_tarv({"--format", "json", "cleanup"}, road.worker_env());
  road.stop();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Json::parse(run.out), Json({{"worker", {{"removed", {id}}, {"warnings", Json::array()}}}})) << run.out;
  EXPECT_FALSE(fs::exists(home / "reviews" / id));
  EXPECT_FALSE(fs::exists(home / "logs" / (id + ".log")));
  EXPECT_TRUE(session_transcripts(home / "codex" / "sessions", session).empty());
  EXPECT_TRUE(fs::is_symlink(link));
}

// The model of a review that delegates one task and waits for it. The
// delegated review's model call is held until release(), so that the worker
// ends mid-task; afterwards a resumed review resumes (or restarts) its paused
// tasks, waits for them and reports their states as the call's output.
class DelegatingModel {
 public:
  static constexpr const char* kTask = "Inspect the added pointer line closely.";

  DelegatingModel() { model.script(std::vector<FakeResponses::Turn>(16, [this](const Json& r) { return answer(r); })); }
  ~DelegatingModel() { release(); }

  // Whether the delegated review called the model in time. Reaching the
  // stand-in at all shows the inherited proxy credential: it refuses any other.
  bool wait_for_delegated_call() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 180s, [&] { return delegated_call_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  FakeResponses model{kModelKey};

 private:
  Json answer(const Json& request) {
    // The task's text reaches the model in the delegated review's prompt, and
    // in the review's own history only after its delegating call.
    const std::string text = request.dump();
    const bool delegating = text.find("\"call_delegate\"") != std::string::npos;
    if (text.find(kTask) != std::string::npos && !delegating) {
      std::unique_lock lock(mutex_);
      delegated_call_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, 180s, [&] { return released_; });
      return FakeResponses::message(ReviewRoad::report_with_one_finding().dump());
    }
    if (!delegating) {
      return FakeResponses::exec_call(
          "call_delegate",
          "const started = await tools.mcp__tarv_inspection__start_review_task({task: " + Json(kTask).dump() +
              "});\nconst id = JSON.parse(started.content[0].text).id;\n"
              "const waited = await tools.mcp__tarv_inspection__wait_review_task({id, timeoutMs: 30000});\n"
              "text(waited.content[0].text);\n");
    }
    if (text.find("\"call_resume\"") == std::string::npos) {
      return FakeResponses::exec_call(
          "call_resume",
          "const listed = JSON.parse((await tools.mcp__tarv_inspection__review_task_status({})).content[0].text);\n"
          "const ids = [];\n"
          "for (const t of listed) {\n"
          "  const how = t.canResume ? tools.mcp__tarv_inspection__resume_review_task\n"
          "      : t.canRestart ? tools.mcp__tarv_inspection__restart_review_task : null;\n"
          "  if (how) ids.push(JSON.parse((await how({id: t.id})).content[0].text).id);\n"
          "}\n"
          "const states = [];\n"
          "for (const id of ids) {\n"
          "  const waited = await tools.mcp__tarv_inspection__wait_review_task({id, timeoutMs: 30000});\n"
          "  states.push(JSON.parse(waited.content[0].text).state);\n"
          "}\n"
          "text(JSON.stringify(states));\n");
    }
    return FakeResponses::message(ReviewRoad::report_with_one_finding().dump());
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool delegated_call_ = false;
  bool released_ = false;
};

// The processes of `review` still running, and the other descendants of the
// test (a subreaper) outside `runtime`'s tree: what a stopped review left.
std::vector<std::string> left_of_review(const std::map<pid_t, ProcessEntry>& review, pid_t runtime) {
  const std::map<pid_t, ProcessEntry> now = scan_processes();
  std::vector<std::string> left;
  for (const auto& [pid, seen] : review) {
    auto found = now.find(pid);
    if (found != now.end() && found->second.start == seen.start && !found->second.zombie) {
      left.push_back(std::to_string(pid) + " " + process_command_line(pid));
    }
  }
  const std::map<pid_t, ProcessEntry> runtime_tree = running_descendants(runtime, now);
  for (const auto& [pid, seen] : running_descendants(::getpid(), now)) {
    if (pid != runtime && !runtime_tree.contains(pid) && !review.contains(pid)) {
      left.push_back(std::to_string(pid) + " " + process_command_line(pid));
    }
  }
  return left;
}

// Waits until nothing of `review` is left or `limit` after `since` passed;
// kills what is left (so that a failed test leaves nothing either) and
// returns it, one line each.
std::string wait_until_review_ended(const std::map<pid_t, ProcessEntry>& review, pid_t runtime,
                                    std::chrono::steady_clock::time_point since, std::chrono::seconds limit) {
  std::vector<std::string> left;
  for (;;) {
    left = left_of_review(review, runtime);
    if (left.empty() || std::chrono::steady_clock::now() - since > limit) break;
    std::this_thread::sleep_for(50ms);
  }
  std::string listed;
  for (const std::string& line : left) {
    listed += line + "\n";
    ::kill(std::stoi(line), SIGKILL);
  }
  return listed;
}

// Reaps the orphans that came here (the test is a subreaper).
void reap_adopted_zombies() {
  for (const auto& [pid, seen] : scan_processes()) {
    if (seen.ppid == ::getpid() && seen.zombie) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }
}

// The two tool servers among a review's processes.
std::vector<pid_t> tool_servers(const std::map<pid_t, ProcessEntry>& review) {
  std::vector<pid_t> servers;
  for (const auto& [pid, seen] : review) {
    // The program's first argument; Codex's own command lines name it in their options.
    if (process_command_line(pid).find(" _inspection-mcp ") != std::string::npos &&
        process_command_line(pid).find("mcp_servers") == std::string::npos) {
      servers.push_back(pid);
    }
  }
  return servers;
}

TEST(RealCodex, AWorkerStoppedDuringADelegatedTaskLeavesNoProcessOfTheReview) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  enter_private_network();
  // Whatever the review leaves behind is reparented here, where it is seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);

  DelegatingModel model;
  ReviewRoad road;
  route_to_stand_in(road, model.model);
  road.worker_config()["worker"]["subagents"] = Json{{"mode", "inherit"}, {"max", 1}};
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  ASSERT_TRUE(model.wait_for_delegated_call()) << "no delegated model call\n" << road.worker_err() << road.worker_logs();

  // The review's processes, the delegated Codex and its tool server among them.
  const pid_t worker = road.worker_pid();
  const pid_t service = road.service_pid();
  const std::map<pid_t, ProcessEntry> review = running_descendants(worker, scan_processes());
  const std::vector<pid_t> servers = tool_servers(review);
  ASSERT_EQ(servers.size(), 2u) << "the review's and the delegated review's tool servers";
  // The delegated review's tool server, below the review's own, hangs: stopped, it
  // notices nothing of the stop, and only a kill ends it.
  const auto is_below = [&review](pid_t pid, pid_t ancestor) {
    for (pid_t up = review.at(pid).ppid; up != 0; up = review.contains(up) ? review.at(up).ppid : 0) {
      if (up == ancestor) return true;
    }
    return false;
  };
  const pid_t hung = is_below(servers[0], servers[1]) ? servers[0] : servers[1];
  ASSERT_TRUE(is_below(hung, hung == servers[0] ? servers[1] : servers[0]));
  ASSERT_EQ(::kill(hung, SIGSTOP), 0);

  road.stop_worker();
  const std::string left = wait_until_review_ended(review, service, std::chrono::steady_clock::now(), 15s);
  model.release();
  EXPECT_EQ(left, "") << "still running 15 s after the worker ended";
  EXPECT_TRUE(road.jobs().empty() || road.jobs().at(0)["state"] != "completed");
  road.stop();
  reap_adopted_zombies();
}

TEST(RealCodex, AKilledWorkerLeavesNoProcessOfItsReviewAndTheRestartedOneResumesIt) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  enter_private_network();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);

  DelegatingModel model;
  ReviewRoad road("both");
  route_to_stand_in(road, model.model);
  road.worker_config()["worker"]["subagents"] = Json{{"mode", "inherit"}, {"max", 1}};
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  ASSERT_TRUE(model.wait_for_delegated_call()) << "no delegated model call\n" << road.worker_err() << road.worker_logs();
  const std::map<pid_t, ProcessEntry> review = running_descendants(road.worker_pid(), scan_processes());
  ASSERT_EQ(tool_servers(review).size(), 2u) << "the review's and the delegated review's tool servers";

  // The one runtime (service and worker) killed mid-task, and started again.
  road.kill_worker();
  const auto killed = std::chrono::steady_clock::now();
  model.release();
  road.restart_worker();
  EXPECT_EQ(wait_until_review_ended(review, road.worker_pid(), killed, 15s), "")
      << "still running 15 s after the worker was killed";

  // The restarted worker resumes the review, which resumes its task.
  const Json job = road.wait_for_job([](const Json& job) { return job["state"] == "completed"; }, 180s);
  const std::string logs = road.worker_logs();
  std::string jobs;
  for (const Json& each : road.jobs()) jobs += each.dump() + "\n";
  road.stop();
  EXPECT_FALSE(job.is_null()) << jobs << road.worker_err() << logs;
  EXPECT_EQ(logs.find("active writer"), std::string::npos) << logs;
  bool resumed_task = false;
  for (const Json& request : model.model.requests()) {
    for (const std::string& text : FakeResponses::tool_output_texts(request, "call_resume")) {
      resumed_task = resumed_task || text.find("[\"completed\"]") != std::string::npos;
    }
  }
  EXPECT_TRUE(resumed_task);
  EXPECT_EQ(road.reviews().size(), 1u);
  reap_adopted_zombies();
}

}  // namespace
}  // namespace tarv::test
