// The review road with the real Codex CLI, installed here from its pinned
// lock file, in a network of the test's own: Codex reaches only a stand-in of
// the model API on loopback, whose scripted model calls tarv's inspection
// tools through Codex and answers with a finding built from what they showed;
// the service publishes it on the fake GitHub.
#include <gtest/gtest.h>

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

TEST(RealCodex, ReviewRoadPublishesTheModelsFindingFromTheInspectionTools) {
  ASSERT_TRUE(fs::exists(codex_cli())) << "run npm ci in tests/codex (scripts/test does)";
  // First, so that every server and process of the test lives in it.
  enter_private_network();

  FakeResponses model(kModelKey);
  model.script(diff_then_report());
  ReviewRoad road("both");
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

}  // namespace
}  // namespace tarv::test
