/*
 * Checks what preparing a review leaves on disk and hands back: a private run directory, the
 * source, schema and delegation context files, the Codex overrides and the environment. A main
 * review and a delegated task are followed in detail. The other tests give bad IDs, settings or
 * symbolic links, and mostly check that the refusal comes before any review file is written. The
 * functions write real files under the fixture's home, so what an earlier call left there can
 * matter to the next one.
 */
#include <gtest/gtest.h>

#include "provider/review_workspace.hpp"
#include "provider_test_support.hpp"
#include "report/final_report.hpp"
#include "util/json_file.hpp"
#include "util/own_executable.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;
using test::expect_plain_error;
using test::expect_provider_error;
using test::read_file;

const Json kWorkspaceComparison = Json::parse(R"({"dir":"/srv/sources/j1.git","head":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "base":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","target":"main",
  "targetSha":"cccccccccccccccccccccccccccccccccccccccc"})");
const Json kGuidance = Json::parse(R"({"files":[{"path":"AGENTS.md","body":"Be kind."}],"fingerprint":"f0"})");

// Adds a complete main review job to the home directories of the base fixture.
class ReviewWorkspaceTest : public test::ProviderHomes {
 protected:
  // The job also holds members that must not reach the delegation context: its state, the worker
  // ID and the token. The Codex home is spliced into the JSON text unescaped, so its path must
  // contain no quote or backslash.
  Json main_job() const {
    return Json::parse(R"({"id":"job-1","repo":"acme/widgets","number":7,"state":"reviewing",
      "comparison":{"head":"h"},"resumeEpoch":2,"prContext":{"title":"T","body":"B"},
      "settings":{"model":"gpt-5","effort":"high","retry":{"max":2},"timeoutMs":60000,"workerId":"w1",
        "token":"never-copied","codexHome":")" +
                       (dir_.path() / "codex-home").native() + R"("}})");
  }
};

// Follows a review without subagent settings through its paths, permissions, file contents and
// full override list, then prepares it a second time.
TEST_F(ReviewWorkspaceTest, MainReviewFilesAndArguments) {
  const Json job = main_job();
  const ReviewWorkspace workspace = prepare_review_workspace(job, kWorkspaceComparison, kGuidance, home());

  const fs::path run = home() / "reviews" / "job-1";
  EXPECT_EQ(workspace.run_dir, run);
  EXPECT_EQ(workspace.workspace_dir, run / "workspace");
  EXPECT_EQ(workspace.source_path, run / "source.json");
  EXPECT_EQ(workspace.schema_path, run / "schema.json");
  EXPECT_EQ(workspace.context_path, run / "delegation-context.json");
  EXPECT_EQ(workspace.final_path, run / "final.json");
  // Preparation only names this path. The file appears when Codex writes its last message, so one
  // that exists now could be taken for an answer.
  EXPECT_FALSE(fs::exists(workspace.final_path));
  // Every level from `reviews` down is checked, since each directory must be open to its owner
  // alone.
  for (const fs::path& dir : {home() / "reviews", run, run / "workspace", run / "workspace" / ".git"}) {
    EXPECT_EQ(test::mode_of(dir), 0700u) << dir;
  }
  // The directory exists but is empty, so the workspace is not a usable Git repository.
  EXPECT_TRUE(fs::is_empty(run / "workspace" / ".git"));
  for (const char* file : {"source.json", "schema.json", "delegation-context.json"}) {
    EXPECT_EQ(test::mode_of(run / file), 0600u) << file;
  }

  // JSON files are written with an indent of two and a final newline, and the comparison is stored
  // unchanged.
  EXPECT_EQ(read_file(workspace.source_path), kWorkspaceComparison.dump(2) + "\n");
  EXPECT_EQ(read_file(workspace.schema_path), final_report_schema().dump(2) + "\n");
  const std::string codex_home = (dir_.path() / "codex-home").native();
  // Compared as text, so member order counts too. Settings are picked by name: `retry` and
  // `timeoutMs` stay, while `workerId` and `token` are gone. Absent subagent settings are filled
  // in as mode "inherit" with a maximum of 0.
  EXPECT_EQ(read_file(workspace.context_path), R"({
  "root": ")" + home().native() + R"(",
  "job": {
    "id": "job-1",
    "repo": "acme/widgets",
    "number": 7,
    "comparison": {
      "head": "h"
    },
    "settings": {
      "codexHome": ")" + codex_home + R"(",
      "model": "gpt-5",
      "effort": "high",
      "retry": {
        "max": 2
      },
      "timeoutMs": 60000,
      "subagents": {
        "mode": "inherit",
        "max": 0
      }
    },
    "resumeEpoch": 2,
    "prContext": {
      "title": "T",
      "body": "B"
    }
  },
  "source": {
    "dir": "/srv/sources/j1.git",
    "head": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "base": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "target": "main",
    "targetSha": "cccccccccccccccccccccccccccccccccccccccc"
  },
  "guidance": {
    "files": [
      {
        "path": "AGENTS.md",
        "body": "Be kind."
      }
    ],
    "fingerprint": "f0"
  }
}
)");

  // Each override becomes "-c" and a key with a TOML value, and the order is part of the check.
  // The system text is placed between quotes as it is, so this matches only while it needs no
  // escaping. With no subagents allowed, delegation is off, the thread limit is 1 and the subagent
  // defaults repeat the main model and effort.
  std::vector<std::string> expected = {
      "-c", "model_provider=\"openai\"", "-c", "forced_login_method=\"chatgpt\"",
      "-c", "cli_auth_credentials_store=\"file\"", "-c", "approval_policy=\"never\"",
      "-c", "sandbox_mode=\"read-only\"", "-c", "web_search=\"disabled\"",
      "-c", "project_doc_max_bytes=0", "-c", "features.skip_host_skill_discovery=true",
      "-c", "features.code_mode_host=true", "-c", "features.code_mode.enabled=true",
      "-c", "features.code_mode.excluded_tool_namespaces=[\"functions\"]",
      "-c", "features.shell_tool=false", "-c", "features.unified_exec=false",
      "-c", "features.apps=false", "-c", "features.plugins=false",
      "-c", "features.hooks=false", "-c", "features.view_image=false",
      "-c", "features.image_generation=false", "-c", "features.browser_use=false",
      "-c", "features.browser_use_external=false", "-c", "features.browser_use_full_cdp_access=false",
      "-c", "features.computer_use=false", "-c", "features.in_app_browser=false",
      "-c", "features.in_app_local_automation=false", "-c", "features.artifact=false",
      "-c", "features.code_mode_only=false", "-c", "features.memories=false",
      "-c", "features.skill_search=false", "-c", "features.skill_mcp_dependency_install=false",
      "-c", "features.tool_suggest=false", "-c", "features.request_permissions_tool=false",
      "-c", "features.worktrees=false", "-c", "features.goals=false",
      "-c", "features.shell_snapshot=false", "-c", "features.remote_plugin=false",
      "-c", "features.recommended_plugins=false", "-c", "features.unbounded_connection_retries=false",
      "-c", "model=\"gpt-5\"", "-c", "model_reasoning_effort=\"high\"",
      "-c", "developer_instructions=\"" + std::string(kReviewSystemText) + "\"",
      "-c", "features.multi_agent=false", "-c", "features.multi_agent_v2=false",
      "-c", "agents.enabled=false", "-c", "agents.max_concurrent_threads_per_session=1",
      "-c", "agents.default_subagent_model=\"gpt-5\"", "-c", "agents.default_subagent_reasoning_effort=\"high\"",
      "-c", "mcp_servers.tarv_inspection.command=\"" + own_executable_path().native() + "\"",
      "-c", "mcp_servers.tarv_inspection.args=[\"_inspection-mcp\",\"" + (run / "source.json").native() + "\",\"" +
                (run / "delegation-context.json").native() + "\"]",
      "-c", "mcp_servers.tarv_inspection.required=true",
      "-c", "mcp_servers.tarv_inspection.default_tools_approval_mode=\"approve\"",
      "-c", "mcp_servers.tarv_inspection.enabled_tools=[\"list_files\",\"read_file\",\"search\",\"diff\"]",
      "-c", "mcp_servers.tarv_inspection.startup_timeout_sec=20",
      "-c", "mcp_servers.tarv_inspection.env_vars=[]",
  };
  EXPECT_EQ(overrides_to_args(workspace.overrides), expected);
  EXPECT_EQ(workspace.env.at("CODEX_HOME"), codex_home);
  // The returned settings are the job's own, unchanged. The selection and the filled-in subagent
  // default apply to the context file.
  EXPECT_EQ(workspace.settings, job["settings"]);
  // The expected list above uses the same constant, so an edit of the text would pass unnoticed
  // there. The length makes such an edit show up here.
  EXPECT_EQ(kReviewSystemText.size(), 1296u);

  // A resumed turn rewrites the files in place.
  const Json moved = {{"dir", "/d"}, {"head", "h2"}};
  // The run directory already exists now, so this call must replace a file instead of failing on
  // it.
  prepare_review_workspace(job, moved, kGuidance, home());
  EXPECT_EQ(read_json_file(run / "source.json"), moved);
}

// Combines what the main review lacks: a parent, configured subagents, a proxy from the user's
// Codex configuration and an installed skill.
TEST_F(ReviewWorkspaceTest, DelegatedTaskWithSubagentsProxyAndSkills) {
  test::write_file(user_config(),
                   "model_provider = \"corp\"\n[model_providers.corp]\nbase_url = \"https://p.example\"\n"
                   "experimental_bearer_token = \"t\"\n");
  const fs::path codex_home = dir_.path() / "codex-home";
  // The content does not matter here; the file only has to be found so that an override can switch
  // the skill off.
  test::write_file(codex_home / "skills" / "lint" / "SKILL.md", "x");
  // The negative epoch, the null context and the missing repository, number and comparison test
  // how gaps are filled in the context file below.
  const Json job = Json::parse(R"({"id":"child","parentId":"job-1","taskId":"task_2","resumeEpoch":-1,
    "prContext":null,"settings":{"model":"m","effort":"e","codexHome":")" + codex_home.native() + R"(",
    "subagents":{"mode":"configured","model":"sm","effort":"low","max":3}}})");
  const ReviewWorkspace workspace = prepare_review_workspace(job, kWorkspaceComparison, kGuidance, home());

  // The path is built from the parent and task IDs. The job's own ID "child" does not occur in it.
  const fs::path run = home() / "reviews" / "job-1" / "tasks" / "task_2" / "runtime";
  EXPECT_EQ(workspace.run_dir, run);
  EXPECT_TRUE(fs::is_directory(run / "workspace" / ".git"));
  const Json summary = read_json_file(run / "delegation-context.json")->at("job");
  // An epoch of -1 becomes 0, a null context is left out, and missing members are written as null.
  // The proxy entry holds the address and the file it came from, but not the token.
  EXPECT_EQ(summary, Json::parse(R"({"id":"child","repo":null,"number":null,"comparison":null,
    "settings":{"codexHome":")" + codex_home.native() + R"(",
      "codexProxy":{"baseUrl":"https://p.example","configFile":")" + user_config().native() + R"("},
      "model":"m","effort":"e","subagents":{"mode":"configured","model":"sm","effort":"low","max":3}},
    "resumeEpoch":0})"));

  const auto& overrides = workspace.overrides;
  EXPECT_EQ(*overrides.find("model_provider"), "tarv_proxy");
  // A positive maximum is used as the thread limit unchanged, unlike 0, which gives 1.
  EXPECT_EQ(*overrides.find("agents.max_concurrent_threads_per_session"), 3);
  EXPECT_EQ(*overrides.find("agents.default_subagent_model"), "sm");
  EXPECT_EQ(*overrides.find("agents.default_subagent_reasoning_effort"), "low");
  // The main review, which allows no subagents, was given four tools.
  EXPECT_EQ(overrides.find("mcp_servers.tarv_inspection.enabled_tools")->size(), 9u);
  // The override lists only the names of the variables. The value travels in the environment, as
  // the last check shows, and so stays off the command line.
  EXPECT_EQ(*overrides.find("mcp_servers.tarv_inspection.env_vars"),
            Json::array({"TARV_CODEX_PROXY_TOKEN", "TARV_CODEX_PROXY_ROUTE"}));
  // Skill overrides come after all others, one array element for each skill file found.
  EXPECT_EQ(overrides.entries().back().first, "skills.config");
  EXPECT_EQ(overrides.entries().back().second,
            Json::array({Json{{"path", (codex_home / "skills" / "lint" / "SKILL.md").native()}, {"enabled", false}}}));
  EXPECT_EQ(workspace.env.at("TARV_CODEX_PROXY_TOKEN"), "t");
}

// IDs become directory names, so a separator or a dot is refused instead of leading out of
// `reviews`. Missing, empty and non-string IDs are refused the same way.
TEST_F(ReviewWorkspaceTest, RefusalsBeforeTheRunDirectory) {
  const Json settings = {{"model", "m"}, {"effort", "e"}};
  struct Case {
    Json job;
    const char* message;
  };
  // Order matters: nothing clears the home between cases. The bad job IDs must run before the
  // delegated ones, which may create the home, because they expect it not to exist.
  const Case plain[] = {
      {Json::object(), "Invalid review job ID"},
      {{{"id", ""}, {"settings", settings}}, "Invalid review job ID"},
      {{{"id", "a/b"}, {"settings", settings}}, "Invalid review job ID"},
      {{{"id", ".."}, {"settings", settings}}, "Invalid review job ID"},
      {{{"id", "a.b"}, {"settings", settings}}, "Invalid review job ID"},
      {{{"id", 5}, {"settings", settings}}, "Invalid review job ID"},
      {{{"id", "c"}, {"settings", settings}, {"parentId", "p"}}, "Invalid delegated job ID"},
      {{{"id", "c"}, {"settings", settings}, {"parentId", "p/.."}, {"taskId", "t"}}, "Invalid delegated job ID"},
      {{{"id", "c"}, {"settings", settings}, {"taskId", "../t"}}, "Invalid delegated job ID"},
  };
  // The delegated cases cover a parent without a task, a bad parent and a bad task without a
  // parent, so one of the two members is enough for the job to count as delegated.
  for (const auto& c : plain) {
    expect_plain_error([&] { prepare_review_workspace(c.job, kWorkspaceComparison, kGuidance, home()); }, c.message);
    // A bad job id stops before the Codex home is made; the delegated ids
    // are checked after it, but before any run directory.
    EXPECT_FALSE(fs::exists(std::string_view(c.message) == "Invalid review job ID" ? home() : home() / "reviews"))
        << c.job.dump();
  }

  // Missing settings, a missing effort and an empty model all give the same refusal, so an empty
  // text counts as not set.
  for (const Json& job : {Json{{"id", "j"}}, Json{{"id", "j"}, {"settings", {{"model", "m"}}}},
                          Json{{"id", "j"}, {"settings", {{"model", ""}, {"effort", "e"}}}}}) {
    expect_provider_error([&] { prepare_review_workspace(job, kWorkspaceComparison, kGuidance, home()); }, "auth",
                          "Configure an explicit review model and reasoning effort.");
    EXPECT_FALSE(fs::exists(home() / "reviews"));
  }
}

// A link inside the home on the way to the run directory (to a directory or
// to nothing) is refused by name before anything is written: Codex would
// refuse the path, and nothing of the review may land where the link leads.
TEST_F(ReviewWorkspaceTest, ALinkInsideTheHomeIsRefusedBeforeAnyWrite) {
  const Json settings = {{"model", "m"}, {"effort", "e"}, {"codexHome", (dir_.path() / "codex-home").native()}};
  // The same refusal is needed for both path layouts, the short one of a review and the deeper one
  // of a task.
  const Json main = {{"id", "job-1"}, {"settings", settings}};
  const Json task = {{"id", "child"}, {"parentId", "job-1"}, {"taskId", "task_2"}, {"settings", settings}};
  const fs::path run = home() / "reviews" / "job-1";
  const fs::path task_run = run / "tasks" / "task_2" / "runtime";
  const struct Case {
    const char* name;
    Json job;
    fs::path link;  // made a link to `elsewhere`, its parents directories
    bool target_exists;
    // The path the message must name. It differs from `link` when the link is further up.
    fs::path run_dir;
  } cases[] = {
      {"reviews a link to a directory", main, home() / "reviews", true, run},
      {"reviews a link that leads nowhere", main, home() / "reviews", false, run},
      {"the review's own directory a link", main, run, true, run},
      {"a task's tasks directory a link", task, run / "tasks", true, task_run},
      {"a task's runtime a link that leads nowhere", task, task_run, false, task_run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `remove_all` deletes a link without following it, so the directory it led to has to be
    // removed separately below.
    fs::remove_all(home());
    const fs::path elsewhere = dir_.path() / "elsewhere";
    fs::remove_all(elsewhere);
    if (c.target_exists) fs::create_directories(elsewhere);
    // The parents are real directories, so the link made next is the only one on the way from the
    // home to the run directory.
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(elsewhere, c.link);
    // The wording depends on where the link is. If `tasks` is the link, the run directory is
    // reached through it; if `runtime` is, the run directory is the link itself.
    const std::string through = c.link == c.run_dir ? " is a symbolic link"
                                                    : " is reached through the symbolic link " + c.link.native();
    expect_provider_error([&] { prepare_review_workspace(c.job, kWorkspaceComparison, kGuidance, home()); },
                          "config",
                          "The review directory " + c.run_dir.native() + through +
                              " inside the Tarv home, which Codex refuses. Replace the link with a directory, then "
                              "restart this review.");
    // The refusal must leave the link in place, as replacing it is left to the user.
    EXPECT_TRUE(fs::is_symlink(c.link));
    // `exists` follows links, but this asks about the target directly. A link that led nowhere
    // must still do so, which shows that no directory was created through it.
    EXPECT_EQ(fs::exists(elsewhere), c.target_exists);
    if (c.target_exists) {
      EXPECT_TRUE(fs::is_empty(elsewhere));
    }
  }
}

TEST_F(ReviewWorkspaceTest, SubagentSettings) {
  struct Case {
    Json subagents;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {{{"mode", "inherit"}}, "Subagent concurrency must be a nonnegative integer"},
      {{{"mode", "configured"}, {"model", "x"}, {"effort", "y"}, {"max", 2.5}},
       "Subagent concurrency must be a nonnegative integer"},
      {{{"mode", "configured"}, {"model", "x"}, {"effort", "y"}, {"max", -1}},
       "Subagent concurrency must be a nonnegative integer"},
      {{{"mode", "configured"}, {"model", "x"}, {"max", 1}}, "Configured subagents require model and reasoning effort"},
      {{{"mode", "own"}, {"max", 1}}, "Unsupported subagent mode"},
      {{{"max", 1}}, "Unsupported subagent mode"},
      {"not an object", nullptr},
      {{{"mode", "inherit"}, {"max", 0}}, nullptr},
  };
  for (const auto& c : cases) {
    const Json job = {{"id", "j"}, {"settings", {{"model", "m"}, {"effort", "e"}, {"subagents", c.subagents}}}};
    if (c.message == nullptr) {
      const ReviewWorkspace workspace = prepare_review_workspace(job, kWorkspaceComparison, kGuidance, home());
      // Each override gives two arguments, so an odd count would mean a "-c" without its value.
      EXPECT_EQ(overrides_to_args(workspace.overrides).size() % 2, 0u);
      // Both accepted cases allow no subagents, yet the limit stays at 1 rather than 0.
      EXPECT_EQ(*workspace.overrides.find("agents.max_concurrent_threads_per_session"), 1);
      // A value that is not an object, such as the text in the list above, is treated like missing
      // settings and replaced by the default.
      EXPECT_EQ(read_json_file(workspace.context_path)->at("job").at("settings").at("subagents"),
                (c.subagents.is_object() ? c.subagents : Json{{"mode", "inherit"}, {"max", 0}}));
    } else {
      expect_plain_error([&] { prepare_review_workspace(job, kWorkspaceComparison, kGuidance, home()); }, c.message);
    }
  }
}

}  // namespace
}  // namespace tarv
