// The review road with the real Codex CLI, installed here from its pinned
// lock file, in a network of the test's own: Codex reaches only a stand-in of
// the model API on loopback, whose scripted model calls tarv's inspection
// tools through Codex and answers with a finding built from what they showed;
// the service publishes it on the fake GitHub. And a review that delegates a
// task leaves no process behind when its worker stops during that task.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async_support.hpp"
#include "fakes/fake_responses.hpp"
#include "fakes/private_network.hpp"
#include "fakes/review_road.hpp"
#include "provider/model_catalog.hpp"
#include "test_support.hpp"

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

// A process as /proc shows it: its parent, and its start time, which tells it
// from a later process with the same id.
struct Seen {
  pid_t ppid = 0;
  std::string start;
  bool zombie = false;
};

std::map<pid_t, Seen> processes() {
  std::map<pid_t, Seen> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      stat = read_file(entry.path() / "stat");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
    if (field.size() < 20) continue;
    all[std::stoi(name)] = Seen{std::stoi(field[1]), field[19], field[0] == "Z"};
  }
  return all;
}

// The running descendants of `root`.
std::map<pid_t, Seen> running_descendants(pid_t root, const std::map<pid_t, Seen>& all) {
  std::map<pid_t, Seen> found;
  std::set<pid_t> parents{root};
  for (bool more = true; more;) {
    more = false;
    for (const auto& [pid, seen] : all) {
      if (parents.contains(seen.ppid) && !parents.contains(pid)) {
        parents.insert(pid);
        if (!seen.zombie) found[pid] = seen;
        more = true;
      }
    }
  }
  return found;
}

std::string command_line(pid_t pid) {
  try {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  } catch (const std::exception&) {
    return {};
  }
}

TEST(RealCodex, AWorkerStoppedDuringADelegatedTaskLeavesNoProcessOfTheReview) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  enter_private_network();
  // Whatever the review leaves behind is reparented here, where it is seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);

  // The review delegates one task and waits for it; the delegated review's
  // model call is held until the test ends, so the worker stops mid-task.
  const std::string task = "Inspect the added pointer line closely.";
  std::mutex mutex;
  std::condition_variable changed;
  bool delegated_call = false;
  bool released = false;
  FakeResponses model(kModelKey);
  const FakeResponses::Turn turn = [&](const Json& request) {
    // The task's text reaches the model in the delegated review's prompt, and
    // in the review's own history only after its delegating call.
    const bool delegating = request.dump().find("\"call_delegate\"") != std::string::npos;
    if (request.dump().find(task) != std::string::npos && !delegating) {
      std::unique_lock lock(mutex);
      delegated_call = true;
      changed.notify_all();
      changed.wait_for(lock, 120s, [&] { return released; });
      return FakeResponses::message(ReviewRoad::report_with_one_finding().dump());
    }
    if (!delegating) {
      return FakeResponses::exec_call(
          "call_delegate",
          "const started = await tools.mcp__tarv_inspection__start_review_task({task: " + Json(task).dump() +
              "});\nconst id = JSON.parse(started.content[0].text).id;\n"
              "const waited = await tools.mcp__tarv_inspection__wait_review_task({id, timeoutMs: 30000});\n"
              "text(waited.content[0].text);\n");
    }
    return FakeResponses::message(ReviewRoad::report_with_one_finding().dump());
  };
  model.script(std::vector<FakeResponses::Turn>(8, turn));
  const auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };

  ReviewRoad road;
  route_to_stand_in(road, model);
  road.worker_config()["worker"]["subagents"] = Json{{"mode", "inherit"}, {"max", 1}};
  road.start();
  ASSERT_EQ(road.deliver_opened("d-1").status, 202);
  {
    std::unique_lock lock(mutex);
    // Reaching the stand-in at all shows the inherited proxy credential: it refuses any other.
    changed.wait_for(lock, 180s, [&] { return delegated_call; });
  }
  if (!delegated_call) {
    release();
    FAIL() << "no delegated model call\n" << road.worker_err() << road.worker_logs();
  }

  // The review's processes, the delegated Codex and its tool server among them.
  const pid_t worker = road.worker_pid();
  const pid_t service = road.service_pid();
  const std::map<pid_t, Seen> review = running_descendants(worker, processes());
  std::vector<pid_t> servers;
  for (const auto& [pid, seen] : review) {
    // The program's first argument; Codex's own command lines name it in their options.
    if (command_line(pid).find(" _inspection-mcp ") != std::string::npos &&
        command_line(pid).find("mcp_servers") == std::string::npos) {
      servers.push_back(pid);
    }
  }
  if (servers.size() != 2u) release();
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
  const auto stopped = std::chrono::steady_clock::now();
  std::vector<std::string> left;
  for (;;) {
    const std::map<pid_t, Seen> now = processes();
    left.clear();
    for (const auto& [pid, seen] : review) {
      auto found = now.find(pid);
      if (found != now.end() && found->second.start == seen.start && !found->second.zombie) {
        left.push_back(std::to_string(pid) + " " + command_line(pid));
      }
    }
    const std::map<pid_t, Seen> service_tree = running_descendants(service, now);
    for (const auto& [pid, seen] : running_descendants(::getpid(), now)) {
      if (pid != service && !service_tree.contains(pid) && !review.contains(pid)) {
        left.push_back(std::to_string(pid) + " " + command_line(pid));
      }
    }
    if (left.empty() || std::chrono::steady_clock::now() - stopped > 15s) break;
    std::this_thread::sleep_for(50ms);
  }
  release();
  std::string listed;
  for (const std::string& line : left) listed += line + "\n";
  EXPECT_TRUE(left.empty()) << "still running 15 s after the worker ended:\n" << listed;
  for (const std::string& line : left) ::kill(std::stoi(line), SIGKILL);  // a failed test leaves nothing either
  EXPECT_TRUE(road.jobs().empty() || road.jobs().at(0)["state"] != "completed");

  road.stop();
  // The orphans that came here are reaped.
  for (const auto& [pid, seen] : processes()) {
    if (seen.ppid == ::getpid() && seen.zombie && pid != service && pid != worker) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
  }
}

}  // namespace
}  // namespace tarv::test
