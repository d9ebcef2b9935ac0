/*
 * Checks the path of a configuration from generation through saving and loading to display. The
 * file tests work in a temporary home, where a save is judged both by the raw text and by the
 * value loaded back. The other tests stay in memory and compare generated or redacted values with
 * each other.
 */
#include <gtest/gtest.h>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"

namespace tarv {
namespace {

using test::TempDir;

// Gives the whole formatted report, or an empty string when the load succeeds, so an unexpected
// success fails the caller's comparison.
std::string load_error(const std::filesystem::path& home) {
  try {
    load_config(home);
    return "";
  } catch (const Error& e) {
    return format_error_report(std::make_exception_ptr(e));
  }
}

TEST(ConfigFile, LoadFailures) {
  TempDir home;
  EXPECT_EQ(load_error(home.path()), "Error: Tarv is not configured. Run tarv setup.\n");
  // A file holding JSON null counts as no configuration, the same as a missing file.
  test::write_file(home / "config.json", "null");
  EXPECT_EQ(load_error(home.path()), "Error: Tarv is not configured. Run tarv setup.\n");
  test::write_file(home / "config.json", "{\"version\":");
  // Only the start is compared, because the text after Cause comes from the parser. With position
  // 0, rfind can match nowhere but at the front.
  EXPECT_EQ(load_error(home.path()).rfind("Error: Invalid JSON in " + (home / "config.json").native() +
                                              "\n  Cause: ", 0),
            0u);
  // An empty object parses, so this failure comes from validation, which reports the missing
  // worker first.
  test::write_file(home / "config.json", "{}");
  EXPECT_EQ(load_error(home.path()), "Error: Invalid worker configuration\n");
}

TEST(ConfigFile, SaveValidatesNormalisesAndKeepsOrder) {
  TempDir home;
  Json config = initial_config(home.path());
  config["port"] = 9000.0;
  save_config(home.path(), config);
  EXPECT_TRUE(config["port"].is_number_float());  // the caller's value is untouched

  std::string text = test::read_file(home / "config.json");
  // The comma rules out 9000.0, which the numeric comparison of the loaded value below would
  // accept.
  EXPECT_NE(text.find("\"port\": 9000,"), std::string::npos);
  Json loaded = load_config(home.path());
  EXPECT_EQ(loaded["port"], 9000);
  std::vector<std::string> keys;
  for (auto it = loaded.begin(); it != loaded.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "role", "operator", "publicUrl", "port", "bind",
                                            "adminToken", "serviceUrl", "worker", "catchUp",
                                            "auditIntervalMs", "retentionDays", "ingress", "app"}));
  std::vector<std::string> worker_keys;
  for (auto it = loaded["worker"].begin(); it != loaded["worker"].end(); ++it) worker_keys.push_back(it.key());
  EXPECT_EQ(worker_keys, (std::vector<std::string>{"id", "token", "concurrency", "codex", "codexHome", "model",
                                                   "effort", "subagents", "retry", "timeoutMs"}));

  // An invalid value is refused and the file stays as it was.
  config["retentionDays"] = 0;
  EXPECT_THROW(save_config(home.path(), config), Error);
  EXPECT_EQ(test::read_file(home / "config.json"), text);
}

TEST(InitialConfig, FreshSecretsOtherwiseEqual) {
  Json a = initial_config("/srv/tarv");
  Json b = initial_config("/srv/tarv");
  EXPECT_EQ(a["worker"]["codexHome"], "/srv/tarv/codex");
  for (const char* pointer : {"/adminToken", "/worker/id", "/worker/token"}) {
    Json::json_pointer p(pointer);
    EXPECT_NE(a[p], b[p]) << pointer;
    // Copying the random value across leaves the final text comparison to cover every other member
    // and the key order.
    b[p] = a[p];
  }
  EXPECT_EQ(a["adminToken"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["worker"]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(compact_json(a), compact_json(b));
  // The byte 0xFF cannot occur in UTF-8, so this path has no form as a JSON string.
  EXPECT_THROW(initial_config("/srv/\xff"), Error);
}

TEST(RedactedView, HidesCredentialsOnly) {
  Json config = initial_config("/srv/tarv");
  Json view = redact_config_secrets(config);
  EXPECT_EQ(view["adminToken"], "[hidden]");
  EXPECT_EQ(view["worker"]["token"], "[hidden]");
  EXPECT_EQ(view["worker"]["id"], config["worker"]["id"]);
  EXPECT_TRUE(view["app"].is_null());
  EXPECT_NE(config["adminToken"], "[hidden]");  // the input is not changed

  // No pem is given, yet the view ends with a hidden one: it is set whether or not the input has
  // it, while webhookSecret is replaced in place.
  config["app"] = {{"id", 7}, {"webhookSecret", "s"}, {"slug", "tarv"}, {"botId", 9}};
  EXPECT_EQ(compact_json(redact_config_secrets(config)["app"]),
            R"({"id":7,"webhookSecret":"[hidden]","slug":"tarv","botId":9,"pem":"[hidden]"})");

  config["app"] = nullptr;
  // The credentials of a pending connection sit one level deeper, under its own app member.
  config["pendingApp"] = {{"app", {{"id", 7}, {"pem", "k"}, {"webhookSecret", "s"}, {"slug", "t"}}},
                          {"webhookUrl", "https://r.example/webhooks/github"}};
  EXPECT_EQ(compact_json(redact_config_secrets(config)["pendingApp"]),
            R"({"app":{"id":7,"pem":"[hidden]","webhookSecret":"[hidden]","slug":"t"},)"
            R"("webhookUrl":"https://r.example/webhooks/github"})");
}

}  // namespace
}  // namespace tarv
