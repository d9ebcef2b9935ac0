// A review by `tarv run` (role worker) with the real Codex CLI, installed here
// from its pinned lock file, in a network of the test's own: Codex reaches
// only a stand-in of the model API on loopback, whose scripted model calls
// tarv's inspection tools through Codex and answers with a report built from
// what they showed. The job comes from a stand-in of the service's worker API;
// its pull request is fetched over git from the fake GitHub.
#include <gtest/gtest.h>

#include <signal.h>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_responses.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/private_network.hpp"
#include "provider/model_catalog.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"
#include "worker/worker_fixtures.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModelKey = "model-key-0123456789";
constexpr const char* kJobId = "job-real-codex";

fs::path codex_cli() { return fs::path(TARV_SOURCE_DIR) / "tests" / "codex" / "node_modules" / ".bin" / "codex"; }

// The model's two answers: read the diff of src/main.c through Codex, then
// report the line it added.
std::vector<FakeResponses::Turn> diff_then_report() {
  return {
      [](const Json&) {
        return FakeResponses::exec_call(
            "call_diff", "const r = await tools.mcp__tarv_inspection__diff({path: \"src/main.c\"});\n"
                         "text(JSON.parse(r.content[0].text).patch);\n");
      },
      [](const Json& request) {
        std::string added = "no diff seen";
        for (const std::string& text : FakeResponses::tool_output_texts(request, "call_diff")) {
          const auto at = text.find("+int main");
          if (at != std::string::npos) added = text.substr(at + 1, text.find('\n', at) - at - 1);
        }
        const Json report{{"summary", "The exit status changed."},
                          {"findings", Json::array({Json{{"title", "main now fails"},
                                                         {"body", "The head adds `" + added + "`."},
                                                         {"path", "src/main.c"},
                                                         {"line", 1},
                                                         {"severity", "high"}}})}};
        return FakeResponses::message(report.dump());
      },
  };
}

TEST(RealCodex, WorkerReviewsAPullRequestWithTheModelsFindingsFromTheInspectionTools) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  // First, so that every server and process of the test lives in it.
  enter_private_network();

  TempDir dir;
  const fs::path home = dir / "tarv";
  const fs::path user = dir / "user";
  FakeResponses model(kModelKey);
  model.script(diff_then_report());
  // The operator's Codex configuration routes the model to the stand-in.
  fs::create_directories(user / ".codex");
  write_file(user / ".codex" / "config.toml", "model_provider = \"stand_in\"\n"
                                              "[model_providers.stand_in]\n"
                                              "name = \"Model stand-in\"\n"
                                              "base_url = \"" + model.base_url() + "\"\n"
                                              "wire_api = \"responses\"\n"
                                              "env_key = \"TARV_TEST_MODEL_KEY\"\n");
  ScopedEnvironment env;
  env.set("HOME", user.native());
  env.set("TARV_TEST_MODEL_KEY", kModelKey);
  env.unset("CODEX_HOME");

  FakeGitHub github;
  github.add_repo("acme/widgets", 77);
  github.add_installation_token(kInstallationToken, 77);
  const fs::path repo = github.git_repo("acme/widgets");
  const std::string base = git_commit(repo, {{"src/main.c", "int main() { return 0; }\n"}});
  const std::string head = git_commit(repo, {{"src/main.c", "int main() { return 1; }\n"}}, {base}, "Fail");
  git_set_ref(repo, "refs/heads/main", base);
  git_set_ref(repo, "refs/pull/7/head", head);

  // The model and effort come from the catalogue the routed Codex offers.
  Json config = worker_config("");
  config["worker"]["codex"] = codex_cli().native();
  config["worker"]["codexHome"] = (home / "codex").native();
  const Json catalog = run_async(read_model_catalog(config["worker"], home, CancellationToken()), std::chrono::seconds(60));
  const Json& first = catalog.at("models").at(0);

  FakeWorkerService service;
  Json answer = next_answer(kJobId);
  answer["job"]["repo"] = "acme/widgets";
  answer["job"]["head"] = head;
  answer["pr"]["head"]["sha"] = head;
  answer["pr"]["base"]["sha"] = base;
  answer["repo"]["name"] = "acme/widgets";
  auto leased = std::make_shared<std::atomic<bool>>(false);
  service.on("next", [answer, leased](const Json&) { return leased->exchange(true) ? Json(nullptr) : answer; });

  config["role"] = "worker";
  config["worker"]["token"] = "wtok-0123456789abcdef0123456789abcdef";
  config["serviceUrl"] = service.url();
  config["worker"]["concurrency"] = 1;
  config["worker"]["model"] = first.at("model");
  config["worker"]["effort"] = first.at("supportedReasoningEfforts").at(0).at("reasoningEffort");
  config["worker"]["subagents"]["max"] = 0;
  save_config(home, config);

  BackgroundTarv run({"run"}, {{"TARV_HOME", home.native()},
                               {"HOME", user.native()},
                               {"PATH", "/usr/bin:/bin"},
                               {"TARV_TEST_MODEL_KEY", kModelKey},
                               {"TARV_GITHUB_WEB_URL", github.url()}});
  ASSERT_TRUE(run.wait_for_output("Tarv worker running. Press Ctrl-C to stop.\n")) << run.err();
  EXPECT_TRUE(eventually([&] { return !service.bodies("report").empty() || !service.bodies("failed").empty(); },
                         std::chrono::seconds(120)))
      << run.err();
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait_exit(), 0) << run.err();

  ASSERT_EQ(service.bodies("failed"), std::vector<Json>{})
      << read_file(home / "logs" / (std::string(kJobId) + ".log"));
  const Json report = service.bodies("report").at(0).at("report");
  ASSERT_EQ(report.at("findings").size(), 1u) << report.dump();
  EXPECT_EQ(report["findings"][0]["body"], "The head adds `int main() { return 1; }`.");
  EXPECT_EQ(model.requests().size(), 2u);
  // Codex reported the call it made for the model on tarv's own server.
  EXPECT_NE(read_file(home / "reviews" / kJobId / "events.jsonl")
                .find(R"("type":"mcp_tool_call","server":"tarv_inspection","tool":"diff")"),
            std::string::npos);
}

}  // namespace
}  // namespace tarv::test
