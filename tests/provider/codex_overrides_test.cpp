/*
 * Checks the -c arguments that configure a Codex child and the list of host skills to switch off.
 * Overrides are built as ordered keys with Json values, and overrides_to_args turns each into a
 * "-c" and a key=value argument, with the value rendered as TOML. The base set is the transport
 * keys, which depend on codexProxy, followed by keys common to both routes. Whole vectors are
 * compared, so the order of the arguments is tested along with their content.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "provider/codex_overrides.hpp"
#include "test_support.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

// The arguments every Codex child gets after its transport keys.
std::vector<std::string> common_args() {
  std::vector<std::string> args = {
      "-c", "cli_auth_credentials_store=\"file\"",
      "-c", "approval_policy=\"never\"",
      "-c", "sandbox_mode=\"read-only\"",
      "-c", "web_search=\"disabled\"",
      "-c", "project_doc_max_bytes=0",
      "-c", "features.skip_host_skill_discovery=true",
      "-c", "features.code_mode_host=true",
      "-c", "features.code_mode.enabled=true",
      "-c", "features.code_mode.excluded_tool_namespaces=[\"functions\"]",
  };
  // Each name adds two arguments, for example "-c" and "features.shell_tool=false". A feature
  // added to or moved in the code under test has to be changed at the same place here.
  for (const char* feature :
       {"shell_tool", "unified_exec", "apps", "plugins", "hooks", "view_image", "image_generation", "browser_use",
        "browser_use_external", "browser_use_full_cdp_access", "computer_use", "in_app_browser",
        "in_app_local_automation", "artifact", "code_mode_only", "memories", "skill_search",
        "skill_mcp_dependency_install", "tool_suggest", "request_permissions_tool", "worktrees", "goals",
        "shell_snapshot", "remote_plugin", "recommended_plugins", "unbounded_connection_retries"}) {
    args.push_back("-c");
    args.push_back(std::string("features.") + feature + "=false");
  }
  return args;
}

TEST(CodexOverrides, BaseArgumentsWithAndWithoutProxy) {
  std::vector<std::string> expected = {"-c", "model_provider=\"openai\"", "-c", "forced_login_method=\"chatgpt\""};
  for (auto& arg : common_args()) expected.push_back(arg);
  EXPECT_EQ(overrides_to_args(base_codex_overrides({{"model", "m"}})), expected);

  const Json proxied = {{"codexProxy", {{"configFile", "/c.toml"}, {"baseUrl", "https://p.example/v1"}}}};
  expected = {"-c", "model_provider=\"tarv_proxy\"",
              "-c", "model_providers.tarv_proxy.name=\"Tarv account proxy\"",
              "-c", "model_providers.tarv_proxy.base_url=\"https://p.example/v1\"",
              "-c", "model_providers.tarv_proxy.wire_api=\"responses\"",
              "-c", "model_providers.tarv_proxy.requires_openai_auth=false",
              "-c", "model_providers.tarv_proxy.supports_websockets=false",
              "-c", "model_providers.tarv_proxy.env_key=\"TARV_CODEX_PROXY_TOKEN\""};
  EXPECT_EQ(overrides_to_args(transport_overrides(proxied)), expected);
  // expected still holds the transport arguments compared above, so the common ones are appended
  // to it rather than to a fresh list.
  for (auto& arg : common_args()) expected.push_back(arg);
  EXPECT_EQ(overrides_to_args(base_codex_overrides(proxied)), expected);

  // A key set again keeps its place.
  CodexOverrides overrides = transport_overrides(Json::object());
  overrides.set("model_provider", "x");
  EXPECT_EQ(overrides_to_args(overrides),
            (std::vector<std::string>{"-c", "model_provider=\"x\"", "-c", "forced_login_method=\"chatgpt\""}));
}

TEST(CodexOverrides, TomlValues) {
  struct Case {
    Json value;
    const char* toml;
  };
  const Case cases[] = {
      {"say \"hi\"\nnow", R"("say \"hi\"\nnow")"},
      {"tab\there\x01\\ \x7f end", R"("tab\there\u0001\\ \u007F end")"},
      {"Gr\u00fc\u00dfe", "\"Gr\u00fc\u00dfe\""},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {20, "20"},
      {-3, "-3"},
      {2.5, "2.5"},
      {true, "true"},
      {nullptr, "null"},
      {Json::array({Json{{"path", "/s/SKILL.md"}, {"enabled", false}}, Json{{"a b\x7f", Json::array({1, "x"})}}}),
       R"([{"path"="/s/SKILL.md","enabled"=false},{"a b\u007F"=[1,"x"]}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_toml_value(c.value), c.toml) << c.value.dump();
}

TEST(CodexOverrides, HostSkillsDownToFiveLevels) {
  test::TempDir dir;
  const fs::path skills = dir / "skills";
  std::vector<Json> found;
  collect_host_skills(skills, 0, found);  // missing: nothing, no error
  EXPECT_TRUE(found.empty());

  fs::path level = skills;
  std::vector<std::string> expected;
  // Depth 0 is skills itself and depth 5 is skills/d0/d1/d2/d3/d4. The SKILL.md at depth 6, below
  // d5, is written but not expected, which pins the limit.
  for (int depth = 0; depth <= 6; ++depth) {
    test::write_file(level / "SKILL.md", "x");
    test::write_file(level / "README.md", "x");
    if (depth <= 5) expected.push_back((level / "SKILL.md").native());
    level /= "d" + std::to_string(depth);
  }
  fs::create_directories(dir / "elsewhere");
  test::write_file(dir / "elsewhere" / "SKILL.md", "x");
  // Neither a linked directory nor a linked SKILL.md may add an entry, so expected gains nothing
  // from these lines.
  fs::create_symlink(dir / "elsewhere", skills / "linked");
  fs::create_directories(skills / "other");
  fs::create_symlink(dir / "elsewhere" / "SKILL.md", skills / "other" / "SKILL.md");

  collect_host_skills(skills, 0, found);
  std::vector<std::string> paths;
  for (const Json& entry : found) {
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_EQ(entry.at("enabled"), false);
    // path comes first although enabled sorts before it: Json keeps insertion order, and the
    // rendered TOML follows it.
    EXPECT_EQ(entry.begin().key(), "path");
    paths.push_back(entry.at("path").get<std::string>());
  }
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  std::sort(paths.begin(), paths.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);

  test::write_file(dir / "plain-file", "x");
  // A missing directory is quietly skipped, but a path that exists and is not a directory is an
  // error.
  EXPECT_THROW(collect_host_skills(dir / "plain-file", 0, found), Error);
}

}  // namespace
}  // namespace tarv
