// Model and reasoning choices of `config` and `repo-config` against the
// provider's catalogue.
#include "config/config_file.hpp"
#include "fakes/fake_codex.hpp"
#include "operations/model_check.hpp"
#include "operator_host.hpp"
#include "util/error.hpp"

namespace tarv::test {
namespace {

using Args = std::vector<std::string>;

// The entry whose model is a number is passed over. Two entries share the name "m" and only the
// first counts: "low" is accepted, while "high", offered by the second, is refused. A list of
// levels that is a plain string offers none. Names are case-sensitive, and a missing level or null
// model appears as empty text in the message.
TEST(ModelAvailability, FirstEntryOfTheModelDecides) {
  const Json models = Json::parse(R"([
    {"model": 7},
    {"model": "m", "supportedReasoningEfforts": [{"reasoningEffort": "low"}]},
    {"model": "m", "supportedReasoningEfforts": [{"reasoningEffort": "high"}]},
    {"model": "n", "supportedReasoningEfforts": "high"}
  ])");
  struct Case {
    Json settings;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{{"model", "m"}, {"effort", "low"}}, ""},
      {{{"model", "m"}, {"effort", "high"}}, "Review reasoning level high is unsupported for m"},
      {{{"model", "m"}}, "Review reasoning level  is unsupported for m"},
      {{{"model", "n"}, {"effort", "high"}}, "Review reasoning level high is unsupported for n"},
      {{{"model", "M"}, {"effort", "low"}}, "Review model is not available from the provider: M"},
      {{{"model", nullptr}, {"effort", "low"}}, "Review model is not available from the provider: "},
  };
  for (const Case& c : cases) {
    std::string error;
    try {
      // The last argument opens the message; the config command's errors below start with
      // "Subagent" when the subagent model is at fault.
      check_model_availability(models, c.settings, "Review");
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.settings.dump();
  }
}

// SetUp() writes no configuration, because the outcome depends on the role and on the worker
// settings already saved. Each test calls configure_worker() first.
class ModelCheck : public OperatorHost {
 protected:
  void SetUp() override {
    FakeCodex::link_into(tools.bin());
    codex.set(Json{{"account", {{"type", "chatgpt"}}}});
  }
  // Starts from a fresh configuration each time, so worker settings from an earlier case do not
  // leak in, then sets the given worker keys one by one and leaves the others at their initial
  // values.
  void configure_worker(const std::string& role, const Json& worker) {
    configure(role);
    Json config = config_file();
    for (const auto& [key, value] : worker.items()) config["worker"][key] = value;
    save_config(home, config);
  }
  FakeCodex codex{home};
};

// The check runs on the worker as it would be after the change, not on the new value alone. That
// is why a valid model can be refused for a level that was saved earlier or never set.
TEST_F(ModelCheck, ConfigChecksTheChangedWorkerBeforeSaving) {
  const Json reviewed = Json{{"model", "gpt-5.5"}, {"effort", "high"}};
  struct Case {
    std::string role;
    Json worker;
    Args args;
    std::string err;  // empty: saved
  };
  // A service host saves even an unknown model. A worker without a level cannot take "gpt-5.5",
  // and with that model saved, "low" is refused but "high" is accepted. The subagent model is
  // checked in "configured" mode only: with "inherit", the unknown model "gone" is saved without
  // complaint.
  const Case cases[] = {
      {"service", Json::object(), {"config", "worker.model", "unknown"}, ""},
      {"both", Json::object(), {"config", "worker.model", "unknown"},
       "Error: Review model is not available from the provider: unknown\n"},
      {"worker", Json::object(), {"config", "worker.model", "gpt-5.5"},
       "Error: Review reasoning level  is unsupported for gpt-5.5\n"},
      {"both", {{"model", "gpt-5.5"}}, {"config", "worker.effort", "low"},
       "Error: Review reasoning level low is unsupported for gpt-5.5\n"},
      {"both", {{"model", "gpt-5.5"}}, {"config", "worker.effort", "high"}, ""},
      {"both", reviewed, {"config", "worker.subagents", R"({"mode":"configured","max":2,"model":"gpt-5.5-mini","effort":"high"})"},
       "Error: Subagent reasoning level high is unsupported for gpt-5.5-mini\n"},
      {"both", reviewed, {"config", "worker.subagents", R"({"mode":"configured","max":2,"model":"gone","effort":"low"})"},
       "Error: Subagent model is not available from the provider: gone\n"},
      {"both", reviewed, {"config", "worker.subagents", R"({"mode":"configured","max":2,"model":"gpt-5.5-mini","effort":"low"})"}, ""},
      {"both", reviewed, {"config", "worker.subagents", R"({"mode":"inherit","max":2,"model":"gone","effort":"low"})"}, ""},
      {"both", Json::object(), {"config", "catchUp.enabled", "false"}, ""},
  };
  for (const Case& c : cases) {
    configure_worker(c.role, c.worker);
    const std::string before = read_file(home / "config.json");
    const std::size_t codex_runs = codex.calls().size();
    const TarvRun run = tarv(c.args);
    const std::string label = c.role + " " + c.args[1] + " " + c.args[2];
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.status, c.err.empty() ? 0 : 1) << label;
    if (c.err.empty()) {
      // Models and levels are stored as JSON strings, so the argument is wrapped; other values are
      // parsed to compare them by content and not by spelling.
      const bool text = c.args[1] == "worker.model" || c.args[1] == "worker.effort";
      const Json saved = text ? Json(c.args[2]) : Json::parse(c.args[2]);
      // For "worker.model" the dot is at index 6, which gives "worker" and "model".
      const std::size_t dot = c.args[1].find('.');
      EXPECT_EQ(config_file()[c.args[1].substr(0, dot)][c.args[1].substr(dot + 1)], saved) << label;
    } else {
      EXPECT_EQ(read_file(home / "config.json"), before) << label;
    }
    // Only model choices on a host with a worker ask the provider.
    EXPECT_EQ(codex.calls().size() > codex_runs, c.role != "service" && c.args[1] != "catchUp.enabled") << label;
  }
}

// The options are combined with the worker's saved settings for the check. "low" alone meets the
// saved "gpt-5.5" and fails, while "low" together with "gpt-5.5-mini" passes.
TEST_F(ModelCheck, RepoConfigChecksTheEffectiveSettings) {
  configure_worker("both", {{"model", "gpt-5.5"}, {"effort", "high"}});
  TarvRun run = tarv({"repo-config", "owner/repo", "--effort", "low"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: Review reasoning level low is unsupported for gpt-5.5\n");
  // The refusal comes before anything is sent. only_request_body() below also depends on this, as
  // it expects a single request in the whole test.
  EXPECT_TRUE(service.requests().empty());

  service.answer("POST", "config-repo", Json{{"name", "owner/repo"}});
  run = tarv({"repo-config", "owner/repo", "--model", "gpt-5.5-mini", "--effort", "low"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Only the options given on the command line are sent; the saved worker settings used for the
  // check are not copied into the repository's settings.
  EXPECT_EQ(only_request_body("/admin/config-repo"),
            Json::parse(R"({"repo":"owner/repo","settings":{"model":"gpt-5.5-mini","effort":"low"}})"));
}

TEST_F(ModelCheck, TheCachedCatalogueWarnsFirst) {
  configure_worker("both", {{"model", "gpt-5.5"}, {"effort", "high"}});
  // This successful check writes model-catalog.json, which the rest of the test reads once Codex
  // fails.
  ASSERT_EQ(tarv({"config", "worker.effort", "medium"}).status, 0);  // leaves the cache
  codex.set(Json{{"app_server", {{"exit", {{"status", 3}, {"stderr", "backend unreachable"}}}}}});
  const std::string retrieved = Json::parse(read_file(home / "model-catalog.json"))["retrievedAt"];
  const std::string warning = "Current model list could not be retrieved. Showing cached list from \"" + retrieved +
                              "\": Codex metadata connection exited (exit status: 3): backend unreachable\n";
  TarvRun run = tarv({"config", "worker.model", "gpt-6"});
  EXPECT_EQ(run.status, 1);
  // The cached list still decides, so an unknown model is refused, and the warning comes before
  // the error to explain how old that list is.
  EXPECT_EQ(run.err, warning + "Error: Review model is not available from the provider: gpt-6\n");
  run = tarv({"--format", "json", "config", "worker.effort", "high"});
  EXPECT_EQ(run.status, 0);
  // The warning goes to standard error even when the setting is saved and JSON output was asked
  // for, so it does not mix with the JSON.
  EXPECT_EQ(run.err, warning);
  EXPECT_EQ(config_file()["worker"]["effort"], "high");
}

}  // namespace
}  // namespace tarv::test
