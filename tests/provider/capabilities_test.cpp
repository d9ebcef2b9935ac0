// The Codex capability check against the stand-in.
#include "provider/capabilities.hpp"
#include "provider_test_support.hpp"

namespace tarv::test {
namespace {

class CapabilitiesTest : public CodexHomes {
 protected:
  // Runs the asynchronous check to its end. With catalog false the provider metadata check is left
  // out, so the report holds three checks instead of four.
  Json check(bool catalog = true) { return run_async(check_codex_capabilities(settings(), home(), catalog)); }
};

// Expected word for word in both tests, since this warning stands whether the checks pass or fail.
const char* kStanding =
    "Capability checks do not generate a review. Live subscription refresh, subagent model enforcement, and "
    "interruption/resume need runtime verification.";

TEST_F(CapabilitiesTest, PassesAgainstACompleteCodex) {
  // The padding shows that the version is trimmed: two leading spaces and a newline go in,
  // "codex-cli 1.2.3" comes out.
  codex.set(Json{{"account", {{"type", "chatgpt"}}}, {"version", "  codex-cli 1.2.3\n"}});
  Json report = check();
  EXPECT_EQ(report, Json::parse(R"({"ok":true,"version":"codex-cli 1.2.3","checks":[
    {"name":"Official Codex executable","ok":true,"detail":"codex-cli 1.2.3"},
    {"name":"Persistent JSON exec and resume","ok":true,
     "detail":"JSON exec/resume, structured output, and user-config/rule isolation are supported."},
    {"name":"Inspection isolation controls","ok":true,"detail":"All 10 required inspection isolation controls are available."},
    {"name":"Authenticated provider metadata","ok":true,"detail":"2 models available"}],
    "warnings":[")" + std::string(kStanding) + R"("]})"));
  std::vector<std::vector<std::string>> args;
  for (const Json& call : codex.calls()) args.push_back(call["args"]);
  // Only the first three calls are pinned, by position, so a probe added ahead of them fails here.
  EXPECT_EQ(args[0], (std::vector<std::string>{"--version"}));
  EXPECT_EQ(args[1], (std::vector<std::string>{"exec", "resume", "--help"}));
  EXPECT_EQ(args[2], (std::vector<std::string>{"features", "list"}));
  EXPECT_EQ(codex.calls()[0]["env"]["HOME"], (home() / "provider-home").native());
}

TEST_F(CapabilitiesTest, NamesWhatIsMissing) {
  std::vector<std::string> features;
  for (std::string_view name : kRequiredCodexFeatures) {
    if (name != "code_mode") features.push_back(std::string(name) + " stable true");
  }
  // Two near misses that must not count as code_mode: a longer name that begins with it, and a
  // line that has it in the second column. A prefix or substring search would find nothing
  // missing.
  features.push_back("code_mode_only stable false");
  features.push_back("other code_mode");
  codex.set(Json{{"omit_flags", {"--ignore-rules"}}, {"features", features}});
  Json report = check();
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["checks"][0]["ok"], true);
  EXPECT_EQ(report["checks"][1]["detail"], "Installed Codex lacks --ignore-rules; update the official CLI.");
  EXPECT_EQ(report["checks"][2]["detail"], "Installed Codex lacks code_mode; update the official CLI.");
  EXPECT_EQ(report["checks"][3]["ok"], false);  // not signed in, and no cache

  // No Codex at all: every probe fails with the start error, the version is null.
  env_.set("PATH", "/nonexistent");
  report = check(false);
  EXPECT_TRUE(report["version"].is_null());
  ASSERT_EQ(report["checks"].size(), 3u);
  for (const Json& c : report["checks"]) EXPECT_EQ(c["detail"], "Cannot start codex");
  EXPECT_EQ(report["warnings"], Json::array({kStanding}));
}

}  // namespace
}  // namespace tarv::test
