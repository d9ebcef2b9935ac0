/*
 * Checks how a repository's review settings are validated, laid over the worker defaults and
 * reduced to the keys that may be stored or shown. Overrides are first tested by themselves, then
 * merged, where the result must also hold as a whole configuration. The helpers build the defaults
 * and a repository record, and error_of turns a refusal into its message, with an empty string for
 * success.
 */
#include <gtest/gtest.h>

#include "config/initial_config.hpp"
#include "config/review_settings.hpp"
#include "util/error.hpp"

namespace tarv {
namespace {

std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

Json defaults() {
  Json config = initial_config("/srv/tarv");
  // A named model gives the null override in a later test something visible to replace.
  config["worker"]["model"] = "gpt-default";
  return config;
}

// Passing "null" yields a settings member that is null, which is not the same input as a record
// without that member.
Json record(const char* settings) { return Json{{"name", "o/r"}, {"settings", Json::parse(settings)}}; }

TEST(RepoReviewSettings, ValidationTable) {
  struct Case { const char* overrides; std::string message; };
  auto range = [](const char* name, const char* min, const char* max) {
    return std::string(name) + " must be an integer between " + min + " and " + max;
  };
  // An empty message means accepted. The second row gathers the edges that pass: a null model,
  // zero for timeoutMs and count, the lowest delayMs of 1, and an unknown key inside subagents,
  // although an unknown key at the top level is refused. Null is allowed for the top-level model
  // but not for subagents.effort. The numeric refusals lie one step outside their range, such as
  // 101 against a maximum of 100.
  const Case cases[] = {
      {R"({})", ""},
      {R"({"model":null,"effort":"high","timeoutMs":0,"subagents":{"mode":"configured","max":3,"x":1},)"
       R"("retry":{"mode":"progressive","count":0,"delayMs":1}})", ""},
      {R"([])", "Invalid repository review settings"},
      {R"({"concurrency":2})", "Unknown repository review setting"},
      {R"({"model":" "})", "Model and reasoning selections must be nonempty strings"},
      {R"({"effort":3})", "Model and reasoning selections must be nonempty strings"},
      {R"({"timeoutMs":604800001})", range("timeoutMs", "0", "604800000")},
      {R"({"subagents":1})", "Invalid subagent overrides"},
      {R"({"subagents":{"mode":"all"}})", "Subagent mode must be inherit or configured"},
      {R"({"subagents":{"max":101}})", range("subagents.max", "0", "100")},
      {R"({"subagents":{"model":""}})", "Invalid subagents.model"},
      {R"({"subagents":{"effort":null}})", "Invalid subagents.effort"},
      {R"({"retry":[]})", "Invalid retry overrides"},
      {R"({"retry":{"mode":"linear"}})", "Unknown retry mode"},
      {R"({"retry":{"count":-1}})", range("retry.count", "0", "100")},
      {R"({"retry":{"delayMs":86400001}})", range("retry.delayMs", "1", "86400000")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { validate_repo_review_settings(Json::parse(c.overrides)); }), c.message)
        << c.overrides;
  }
  Json normalised = validate_repo_review_settings(Json::parse(R"({"retry":{"delayMs":2500.0}})"));
  // The type is checked because 2500.0 would compare equal to 2500 even if it had not been
  // converted.
  EXPECT_TRUE(normalised["retry"]["delayMs"].is_number_integer());
}

TEST(MergeReviewSettings, NoOverridesGiveTheWorkerObject) {
  Json config = defaults();
  // Four ways to have no overrides: no record, no settings member, null settings and empty
  // settings. Comparing text also holds the key order fixed.
  for (const Json& rec : {Json(nullptr), Json{{"name", "o/r"}}, record("null"), record("{}")}) {
    EXPECT_EQ(compact_json(merge_review_settings(config, rec)), compact_json(config["worker"]));
  }
}

TEST(MergeReviewSettings, OverridesLaidOverDefaults) {
  Json config = defaults();
  // Nested objects are merged member by member: subagents keeps its default mode beside the new
  // max, and retry keeps its default count of 10. A null model is an override too, so it replaces
  // the default name.
  Json merged = merge_review_settings(
      config, record(R"({"model":null,"subagents":{"max":2},"retry":{"mode":"progressive","delayMs":2500.0},)"
                     R"("timeoutMs":60000})"));
  EXPECT_TRUE(merged["model"].is_null());
  EXPECT_EQ(compact_json(merged["subagents"]), R"({"mode":"inherit","max":2})");
  EXPECT_EQ(compact_json(merged["retry"]), R"({"mode":"progressive","count":10,"delayMs":2500})");
  EXPECT_EQ(merged["timeoutMs"], 60000);
  EXPECT_EQ(config["worker"]["model"], "gpt-default");  // the configuration is not changed

  // The combination is checked as a whole configuration.
  EXPECT_EQ(error_of([&] { merge_review_settings(config, record(R"({"subagents":{"mode":"configured"}})")); }),
            "Configured subagents need model and effort");
  // Mode configured passes validation by itself, as the table above shows, so absent names are
  // noticed only after merging. Here both names are supplied and follow the inherited max of 8.
  Json with_names = merge_review_settings(
      config, record(R"({"subagents":{"mode":"configured","model":"m","effort":"low"}})"));
  EXPECT_EQ(compact_json(with_names["subagents"]), R"({"mode":"configured","max":8,"model":"m","effort":"low"})");
  EXPECT_EQ(error_of([&] { merge_review_settings(config, record(R"({"concurrency":1})")); }),
            "Unknown repository review setting");

  Json broken = config;
  // A string leaves nothing to lay the count over; the merge must answer with a worded Error, not
  // a JSON type exception.
  broken["worker"]["retry"] = "fixed";
  EXPECT_EQ(error_of([&] { merge_review_settings(broken, record(R"({"retry":{"count":1}})")); }),
            "Invalid retry settings");
  broken["worker"] = nullptr;
  EXPECT_EQ(error_of([&] { merge_review_settings(broken); }), "Invalid worker configuration");
}

// What a job stores or the service shows is taken through review_settings_of:
// never the worker's token or id.
TEST(MergeReviewSettings, ReviewKeysOnly) {
  Json merged = merge_review_settings(defaults(), record(R"({"effort":"high"})"));
  Json settings = review_settings_of(merged);
  std::vector<std::string> keys;
  for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "effort", "subagents", "retry", "timeoutMs"}));
  EXPECT_EQ(settings["effort"], "high");
  // Searching the whole text for the token's value would also find it under another key, which the
  // lookups by name below cannot do.
  EXPECT_EQ(compact_json(settings).find(merged["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(settings.find("token"), settings.end());
  EXPECT_EQ(settings.find("id"), settings.end());
}

}  // namespace
}  // namespace tarv
