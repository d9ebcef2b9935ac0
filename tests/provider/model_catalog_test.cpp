// The model catalogue, its cache and the model check.
#include "provider/codex_environment.hpp"
#include "provider/model_catalog.hpp"
#include "provider/subscription.hpp"
#include "provider_test_support.hpp"
#include "util/ids.hpp"

namespace tarv::test {
namespace {

// Builds a catalogue entry with every field the tests need for a valid one. Passing other efforts
// changes the levels while the default stays "high", so a test can spoil one part at a time.
Json model(const std::string& name, Json efforts = Json::array({Json{{"reasoningEffort", "high"}}})) {
  return Json{{"model", name}, {"defaultReasoningEffort", "high"}, {"supportedReasoningEfforts", std::move(efforts)}};
}

class ModelCatalogTest : public CodexHomes {
 protected:
  Json load() { return run_async(load_model_catalog(settings(), home())); }
  const Json chatgpt = Json{{"type", "chatgpt"}};
};

TEST_F(ModelCatalogTest, PagesKeepValidEntriesInOrder) {
  Json first = Json::array();
  // The first page holds 100 valid entries and one without a default level, the second three
  // entries of which bad-level names no effort. Dropping those two leaves 100 + 2 = 102. The first
  // page is also longer than the limit of 100 in the request, and is not cut.
  for (int i = 0; i < 100; ++i) first.push_back(model("m" + std::to_string(i)));
  first.push_back(Json{{"model", "no-default"}, {"supportedReasoningEfforts", Json::array()}});
  Json second = Json::array({model("empty-levels", Json::array()), model("bad-level", Json::array({Json::object()})),
                             model("last")});
  codex.set(Json{{"account", chatgpt},
                 {"pages", {{{"data", first}, {"nextCursor", "c1"}}, {{"data", second}, {"nextCursor", ""}}}}});
  Json catalog = load();
  ASSERT_EQ(catalog["models"].size(), 102u);
  // An empty list of levels is valid; a level without its name is not.
  EXPECT_EQ(catalog["models"][100]["model"], "empty-levels");
  EXPECT_EQ(catalog["models"][101]["model"], "last");
  std::vector<Json> lists;
  for (const Json& m : codex.app_server_messages()) {
    if (m.value("method", "") == "model/list") lists.push_back(m["params"]);
  }
  ASSERT_EQ(lists.size(), 2u);
  // The second request repeats the first one's limits and adds the cursor that the first page
  // returned.
  EXPECT_EQ(lists[1], Json({{"limit", 100}, {"includeHidden", false}, {"cursor", "c1"}}));
  // The cache gets the filtered list, not the raw pages.
  EXPECT_EQ(Json::parse(read_file(home() / "model-catalog.json"))["models"], catalog["models"]);
}

TEST_F(ModelCatalogTest, FailuresFallBackToTheCacheOnlyWhenTheyMay) {
  // These cases need a home without a cache, so they must come before the test writes one. A
  // failed listing must not leave one behind either.
  auto expect_listing_failure = [&](const Json& rules, const std::string& reason) {
    SCOPED_TRACE(rules.dump());
    codex.set(rules);
    expect_provider_error([&] { load(); }, "transient",
                          "Current model list could not be retrieved; no cached list is available. Retry after "
                          "resolving: " + reason);
  };
  // 103 empty pages, each with a new cursor from c0 to c102: a listing that does not come to an
  // end has to give up, with the same message as one that repeats its cursor.
  Json endless = Json::array();
  for (int i = 0; i < 103; ++i) endless.push_back(Json{{"data", Json::array()}, {"nextCursor", "c" + std::to_string(i)}});
  // The second page points to the cursor that led to it; following it would loop for ever.
  expect_listing_failure({{"account", chatgpt}, {"pages", {{{"data", {model("a")}}, {"nextCursor", "same"}},
                                                          {{"data", {model("b")}}, {"nextCursor", "same"}}}}},
                         "Provider returned repeated model pages");
  expect_listing_failure({{"account", chatgpt}, {"pages", endless}}, "Provider returned repeated model pages");
  // When no valid entry remains, the listing fails instead of returning an empty list.
  expect_listing_failure({{"account", chatgpt}, {"pages", {{{"data", {Json::object()}}}}}},
                         "Provider returned no available models");
  expect_listing_failure({{"account", chatgpt}, {"pages", {{{"data", "x"}}}}}, "Provider returned an invalid model catalog");

  // A cache from an earlier listing stands in, showing when it was taken.
  write_file(home() / "model-catalog.json",
             R"({"models":[{"bad":1},)" + model("cached").dump() + R"(],"account":null,"retrievedAt":"yesterday"})");
  codex.set(Json{{"account", chatgpt}, {"pages", {{{"data", "x"}}}}});
  Json catalog = load();
  // Cached entries are filtered as well: the one holding just "bad" is gone.
  EXPECT_EQ(catalog["models"], Json::array({model("cached")}));
  EXPECT_EQ(catalog["cached"], true);
  // The time is shown as the JSON value found in the cache, quotes included, and is not read as a
  // date; "yesterday" passes through unchanged.
  EXPECT_EQ(catalog["warning"], "Current model list could not be retrieved. Showing cached list from \"yesterday\": "
                                "Provider returned an invalid model catalog");

  // Sign-in failures never fall back.
  codex.set(Json{{"account", {{"type", "apiKey"}}}});
  // The usable cache from above is still in place, so this shows that a missing subscription login
  // is not hidden behind an old list.
  expect_provider_error([&] { load(); }, "auth",
                        "A ChatGPT subscription login is required for model discovery. Run tarv login.");

  // A corrupt cache is reported, and left as it is.
  write_file(home() / "model-catalog.json", "{oops");
  codex.set(Json{{"account", chatgpt}, {"pages", {{{"data", "x"}}}}});
  // The broken cache becomes the error, a plain one that names the path, in place of the listing
  // failure that led to it.
  expect_plain_error([&] { load(); }, "Invalid JSON in " + (home() / "model-catalog.json").string());
  EXPECT_EQ(read_file(home() / "model-catalog.json"), "{oops");
}

TEST_F(ModelCatalogTest, ModelCheckAndChoiceLabels) {
  Json catalog{{"models", {model("m"), Json{{"id", "i"}, {"displayName", "Shown"}}}}};
  // Passes by not throwing.
  check_model_effort(catalog, "m", "high");
  expect_provider_error([&] { check_model_effort(catalog, "m", "low"); }, "config",
                        "Configured model/reasoning combination is unavailable: \"m\" / \"low\". Choose a supported "
                        "provider setting.");
  // The number 5 does not match the model named "5": values are compared with their JSON type, and
  // the message prints the number without quotes.
  expect_provider_error([&] { check_model_effort(Json{{"models", {model("5")}}}, 5, "high"); }, "config",
                        "Configured model/reasoning combination is unavailable: 5 / \"high\". Choose a supported "
                        "provider setting.");
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The second entry has no model key, so its id is the value to choose, and its displayName
  // becomes the label. Without a displayName the model's name serves as both.
  EXPECT_EQ(model_choice_labels(catalog["models"]), (Pairs{{"m", "m"}, {"i", "Shown"}}));
  // The level that has a description but no reasoningEffort is left out, and the others keep their
  // order.
  EXPECT_EQ(effort_choice_labels(Json::parse(R"([{"reasoningEffort":"low"},{"description":"x"},
                                                 {"reasoningEffort":"high","description":"Deep"}])")),
            (Pairs{{"low", ""}, {"high", "Deep"}}));
}

TEST_F(ModelCatalogTest, SubscriptionStatus) {
  struct Case {
    Json account;
    bool authenticated;
  } cases[] = {{chatgpt, true}, {{{"type", "apiKey"}}, false}, {nullptr, false}};
  for (const Case& c : cases) {
    codex.set(Json{{"account", c.account}});
    Json status = run_async(read_subscription_status(settings(), home()));
    // Compares the whole object, so an answered status must not carry an errorKind. A refused
    // account is still reported back as it was read.
    Json expected{{"authenticated", c.authenticated},
                  {"account", c.account},
                  {"warning", c.authenticated ? Json(nullptr)
                                              : Json("Sign in to a ChatGPT subscription with tarv login. API-key "
                                                     "authentication is not supported.")}};
    EXPECT_EQ(status, expected);
  }
  env_.set("PATH", "/nonexistent");
  // A connection that cannot start is reported inside the status and does not throw, unlike in
  // load().
  Json status = run_async(read_subscription_status(settings(), home()));
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_EQ(status["errorKind"], "transient");
  // Finding the text at position 0 makes this a prefix test; what follows the colon is the cause,
  // which the test leaves open.
  EXPECT_EQ(status["warning"].get<std::string>().rfind("Cannot start Codex metadata connection: ", 0), 0u);
}

TEST_F(ModelCatalogTest, ThroughACodexProxy) {
  write_file(user_config(), "model_provider = \"corp\"\n[model_providers.corp]\nbase_url = \"https://proxy.example/v1\"\n"
                            "env_key = \"CORP_KEY\"\n");
  // The variable that env_key names in the configuration above; env_ restores it after the test.
  env_.set("CORP_KEY", "secret");
  codex.set(Json{{"pages", {{{"data", Json::array()}}}}});
  // Worked out by the provider's own function, because the cache's file name contains a hash of
  // exactly this value.
  const Json proxy = codex_environment(settings(), home()).settings["codexProxy"];

  // The probe's empty list still signs the proxy in; no account is read.
  EXPECT_EQ(run_async(read_subscription_status(settings(), home())),
            Json({{"authenticated", true}, {"account", {{"type", "proxy"}}}, {"warning", nullptr}}));
  EXPECT_EQ(run_async(login_codex(settings(), home()))["account"], Json({{"type", "proxy"}}));

  codex.set(Json{{"pages", {{{"data", {model("p")}}}}}});
  Json catalog = load();
  EXPECT_EQ(catalog["account"], Json({{"type", "proxy"}}));
  // The hash keeps each proxy's list apart from other proxies' lists and from the one of a direct
  // login, so one cannot stand in for another.
  EXPECT_TRUE(std::filesystem::exists(home() / ("model-catalog-proxy-" + sha256_hex_of_json(proxy) + ".json")));
  EXPECT_FALSE(std::filesystem::exists(home() / "model-catalog.json"));
  // Signing in through a proxy must neither start a device login nor, as the next line checks, ask
  // for the account.
  for (const Json& call : codex.calls()) EXPECT_NE(call["args"].back(), "--device-auth");
  for (const Json& message : codex.app_server_messages()) EXPECT_NE(message.value("method", ""), "account/read");
  std::vector<Json> probes;
  for (const Json& message : codex.app_server_messages()) {
    if (message.value("method", "") == "model/list") probes.push_back(message["params"]);
  }
  // The probe asks for a single entry, as it just needs an answer, where a real listing asks for
  // 100.
  EXPECT_EQ(probes.front(), Json({{"limit", 1}, {"includeHidden", false}}));
}

}  // namespace
}  // namespace tarv::test
