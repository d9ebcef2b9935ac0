/*
 * Connects an existing GitHub App by typing its ID, key path and consent into a pseudo-terminal,
 * with a fake GitHub answering. AppConnection saves a starting config.json, runs the connection to
 * its end and returns the error text, so a test can compare the file, the terminal output and the
 * webhook changes afterwards. The tests follow the connection through success, through a refused
 * webhook change that a later run resumes, and through refusals that must leave both the file and
 * GitHub as they were.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/test_keys.hpp"
#include "setup/existing_app.hpp"
#include "setup/setup_pty.hpp"
#include "test_support.hpp"
#include "util/bounded_read.hpp"
#include "util/json_file.hpp"

namespace tarv {
namespace {

namespace asio = boost::asio;
using test::FakeGitHub;
using test::FakeResponse;

constexpr const char* kPublicUrl = "https://tarv.example.test";
// Must stay kPublicUrl plus the webhook path: the configuration is given only the public address,
// and the connection derives this one from it.
constexpr const char* kHookUrl = "https://tarv.example.test/webhooks/github";

// An operator connecting the fake GitHub's App (id 4242, slug "tarv-test")
// from a home whose config.json is saved before the run.
struct AppConnection {
  test::TempDir home;
  test::ScopedEnvironment env;
  FakeGitHub github;
  test::Pty terminal;
  Json config;

  AppConnection() {
    env.set("TARV_GITHUB_API_URL", github.url());
    // Lets an answer such as "~/app.pem" resolve inside the temporary home.
    env.set("HOME", home.path().string());
    config = initial_config(home.path());
    config["publicUrl"] = kPublicUrl;
    save_config(home.path(), config);
    test::write_file(home / "app.pem", test::test_rsa_key().pkcs1_pem);
  }

  // Types `answers` and runs the connection; its error, or "" on success.
  std::string run(const std::string& answers) {
    // All answers are typed before the run starts, so a run that asks for more than expected finds
    // no further input prepared.
    terminal.type(answers);
    std::string error;
    try {
      asio::io_context io;
      test::run_async(io, connect_existing_app(config, home.path(), terminal.streams()));
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Collects what the run printed, after it has ended; the tests look at terminal.output only
    // after this.
    terminal.read_output();
    return error;
  }
  // The raw text, so that a mere rewrite with different formatting or key order also counts as a
  // change.
  std::string saved() const { return test::read_file(home / "config.json"); }
  // Counts attempts to change the webhook, including those GitHub refused.
  std::size_t patches() const { return github.requests("PATCH", "/app/hook/config").size(); }
};

// Lists keys in the object's own order, so a moved key shows up as well as an added one.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(ExistingApp, ConnectsTheAppAndPointsItsWebhookHere) {
  AppConnection c;
  // Taken before the run, which updates the configuration it is given.
  const std::vector<std::string> keys_before = keys_of(c.config);
  // A single leading plus is accepted, and the ID is saved as the plain number 4242.
  ASSERT_EQ(c.run("+4242\n" + (c.home / "app.pem").string() + "\ny\n"), "");

  const Json saved = *read_json_file(c.home / "config.json");
  EXPECT_EQ(saved, c.config);
  EXPECT_EQ(keys_of(saved), keys_before);  // `app` replaced in place, nothing added
  const Json& app = saved["app"];
  EXPECT_EQ(keys_of(app), (std::vector<std::string>{"id", "pem", "webhookSecret", "botId", "slug"}));
  EXPECT_EQ(app["id"], 4242);
  EXPECT_EQ(app["pem"], test::test_rsa_key().pkcs1_pem);
  EXPECT_TRUE(std::regex_match(app["webhookSecret"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(app["botId"].is_null());
  EXPECT_EQ(app["slug"], "tarv-test");

  const auto patches = c.github.requests("PATCH", "/app/hook/config");
  ASSERT_EQ(patches.size(), 1u);
  // Compares the serialized body, so order and types count: insecure_ssl is the text "0", and the
  // secret is the very one saved in config.json.
  EXPECT_EQ(patches[0].body, Json({{"url", kHookUrl}, {"content_type", "json"}, {"insecure_ssl", "0"},
                                   {"secret", app["webhookSecret"]}}).dump());
  const std::string& out = c.terminal.output;
  EXPECT_NE(out.find("\nOpen your GitHub App's settings. You need permission to manage the App"), std::string::npos);
  EXPECT_NE(out.find("\nConnect GitHub App tarv-test (ID 4242)\nCurrent webhook: "
                     "https://tarv.example.com/webhooks/github\nTarv webhook: " +
                     std::string(kHookUrl) + "\n\nTarv will replace this App's webhook URL and secret"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Is the previous service stopped, if any, and should Tarv configure this App's webhook? [y/N]"),
            std::string::npos)
      << out;
  // The secrets go to GitHub and config.json only.
  EXPECT_EQ(out.find(app["webhookSecret"].get<std::string>()), std::string::npos);
  EXPECT_EQ(out.find("PRIVATE KEY"), std::string::npos);
}

TEST(ExistingApp, RefusedChangeKeepsThePendingAppAndTheNextRunResumes) {
  AppConnection c;
  // Reading the App and its webhook still works; only the change is refused, after consent was
  // given.
  c.github.respond("PATCH", "/app/hook/config", FakeResponse::json(403, Json{{"message", "Forbidden"}}));
  EXPECT_EQ(c.run("4242\n" + (c.home / "app.pem").string() + "\ny\n"),
            "Could not configure the App webhook. Credentials are saved; rerun tarv setup to retry.");
  // The new credentials are written before GitHub is asked to change anything. Otherwise a webhook
  // changed just before a crash would use a secret nobody had kept.
  const Json pending = (*read_json_file(c.home / "config.json"))["pendingApp"];
  EXPECT_EQ(keys_of(pending), (std::vector<std::string>{"app", "webhookUrl"}));
  EXPECT_EQ(pending["webhookUrl"], kHookUrl);
  EXPECT_EQ(pending["app"]["slug"], "tarv-test");
  // Until GitHub accepts the change, the App sits under pendingApp only and does not count as
  // configured.
  EXPECT_TRUE(json_member(*read_json_file(c.home / "config.json"), "app").is_null());

  // The next run loads what was saved, asks only for consent, keeps the secret.
  c.config = load_config(c.home.path());
  // Leaves only the second run's output, so the check that it begins with the resume message is
  // meaningful.
  c.terminal.output.clear();
  // The rename shows that the resumed run asks GitHub about the App again and does not rely on the
  // saved slug.
  c.github.with_state([](test::FakeGitHubState& s) { s.app["slug"] = "tarv-renamed"; });
  ASSERT_EQ(c.run("y\n"), "");
  EXPECT_EQ(c.terminal.output.rfind("Resuming the saved GitHub App connection.\n", 0), 0u) << c.terminal.output;
  EXPECT_EQ(c.terminal.output.find("GitHub App ID"), std::string::npos);
  const Json saved = *read_json_file(c.home / "config.json");
  EXPECT_FALSE(saved.contains("pendingApp"));
  // The secret must be the pending one, since an earlier attempt may already have set it at
  // GitHub.
  EXPECT_EQ(saved["app"]["webhookSecret"], pending["app"]["webhookSecret"]);
  EXPECT_EQ(saved["app"]["slug"], "tarv-renamed");
  // One refused change and one accepted one.
  EXPECT_EQ(c.patches(), 2u);

  // A saved connection whose address no longer matches changes nothing.
  AppConnection moved;
  // The pending record still holds the webhook address under kPublicUrl, which no longer fits the
  // public address set next.
  moved.config["pendingApp"] = pending;
  moved.config["publicUrl"] = "https://elsewhere.example.test";
  EXPECT_EQ(moved.run("y\n"), "The public HTTPS address changed during App connection. Restore the saved address "
                              "before rerunning setup.");
  EXPECT_EQ(moved.patches(), 0u);
}

// Every refusal before the consent is acted on leaves config.json as it was
// and GitHub unchanged.
TEST(ExistingApp, RefusalsChangeNothing) {
  const std::string wrong_id = "Enter the numeric App ID, not the client ID or installation ID";
  const std::string unreadable = "Could not read the private-key PEM file";
  const std::string bad_slug = "GitHub returned an invalid App slug";
  const std::string other_app = "GitHub authenticated a different App ID";
  struct Case {
    std::string answers;  // "{pem}" is the key file's path, "{home}" the home directory
    std::function<void(AppConnection&)> arrange;
    std::string error;
  };
  // Replaces one member in an otherwise valid App answer, so each case fails for that member
  // alone.
  auto answer_app = [](const char* key, Json value) {
    return [key, value](AppConnection& c) {
      Json app = c.github.with_state([](test::FakeGitHubState& s) {
        Json shown = s.app;
        shown["id"] = s.app_id;
        return shown;
      });
      app[key] = value;
      c.github.respond("GET", "/app", FakeResponse::json(200, app));
    };
  };
  // The cases follow the order of the dialogue: ID, key file, App details, webhook, consent.
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold. The oversized key file is
  // one byte above kStateFileLimit. A bare "~" or "~root" does not lead to a readable key, and the
  // text "4242" is not accepted for the number 4242. An empty line at the consent prompt means no.
  const std::vector<Case> cases = {
      {"4242x\n", nullptr, wrong_id},
      {"-4242\n", nullptr, wrong_id},
      {"+\n", nullptr, wrong_id},
      {"\n", nullptr, wrong_id},
      {"++4242\n", nullptr, wrong_id},
      {"18446744073709551616\n", nullptr, wrong_id},
      {"0\n", nullptr, "The GitHub App ID must be positive"},
      {"4242\n~/missing.pem\n", nullptr, unreadable},
      {"4242\n~/app.pem\n", [](AppConnection& c) { c.env.unset("HOME"); }, "HOME is not set"},
      {"4242\n~\n", nullptr, unreadable},
      {"4242\n~root/app.pem\n", nullptr, unreadable},
      {"4242\n{home}\n", nullptr, unreadable},
      {"4242\n{pem}\n", [](AppConnection& c) { test::write_file(c.home / "app.pem", "\xff\xfe key"); }, unreadable},
      {"4242\n{pem}\n", [](AppConnection& c) { test::write_file(c.home / "app.pem", std::string(kStateFileLimit + 1, '-')); },
       unreadable},
      {"4242\n{pem}\n", [](AppConnection& c) { test::write_file(c.home / "app.pem", "no key here\n"); },
       "Invalid GitHub App private key"},
      {"4242\n{pem}\n", answer_app("id", 4243), other_app},
      {"4242\n{pem}\n", answer_app("id", "4242"), other_app},
      {"4242\n{pem}\n", answer_app("slug", "tarv_test"), bad_slug},
      {"4242\n{pem}\n", answer_app("slug", "tarv.test"), bad_slug},
      {"4242\n{pem}\n", answer_app("slug", ""), bad_slug},
      {"4242\n{pem}\n", answer_app("events", Json::array({"push"})), "The GitHub App must subscribe to pull_request. Update its events in GitHub App settings, then rerun tarv setup."},
      {"4242\n{pem}\n",
       [](AppConnection& c) { c.github.respond("GET", "/app/hook/config", FakeResponse::json(404, Json::object())); },
       "GitHub GET /app/hook/config returned 404"},
      {"4242\n{pem}\nn\n", nullptr, "App connection cancelled. GitHub was not changed."},
      {"4242\n{pem}\n\n", nullptr, "App connection cancelled. GitHub was not changed."},
      {"4242\n{pem}\ny\n", [](AppConnection& c) { c.config["app"] = c.github.app_block(); },
       "An App is already configured. Connecting another App requires an explicit migration."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answers);
    AppConnection c;
    std::string answers = k.answers;
    // The paths differ for each temporary home, so they are filled in here; 5 and 6 are the
    // lengths of the two placeholders.
    if (const auto at = answers.find("{pem}"); at != std::string::npos) {
      answers.replace(at, 5, (c.home / "app.pem").string());
    }
    if (const auto at = answers.find("{home}"); at != std::string::npos) answers.replace(at, 6, c.home.path());
    // Read before arrange runs. The arrangements touch the key file, the environment, the fake
    // GitHub or the configuration in memory, but not config.json, so any difference comes from the
    // run.
    const std::string before = c.saved();
    // A case without special conditions has nullptr here, which makes an empty function that must
    // not be called.
    if (k.arrange) k.arrange(c);
    EXPECT_EQ(c.run(answers), k.error);
    EXPECT_EQ(c.saved(), before);
    // Holds for the cases that reach GitHub too: they read from it but send no change.
    EXPECT_EQ(c.patches(), 0u);
  }
}

}  // namespace
}  // namespace tarv
