// models and login against the Codex stand-in.
#include <csignal>
#include <thread>

#include "fakes/background_tarv.hpp"
#include "fakes/fake_codex.hpp"
#include "operator_host.hpp"

namespace tarv::test {
namespace {

class CodexCommands : public OperatorHost {
 protected:
  void SetUp() override {
    configure("both");
    FakeCodex::link_into(tools.bin());
  }
  // Initialised from home, which the base class constructor has already set by the time members
  // are built.
  FakeCodex codex{home};
};

// Three runs share one home: a good read that leaves model-catalog.json behind, a failing read
// that falls back to that file, and a failing read after the file is removed. Each step relies on
// what the one before it left on disk.
TEST_F(CodexCommands, ModelsPrintsTheCatalogueAndFallsBackToItsCache) {
  codex.set(Json{{"account", {{"type", "chatgpt"}}}});
  TarvRun run = tarv({"models", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json fresh = Json::parse(run.out);
  EXPECT_EQ(fresh["models"].size(), 2u);
  EXPECT_EQ(fresh["models"][0]["model"], "gpt-5.5");
  EXPECT_EQ(fresh["account"], Json({{"type", "chatgpt"}}));
  EXPECT_EQ(fresh["cached"], false);
  EXPECT_TRUE(fresh["warning"].is_null());
  Json cache = Json::parse(read_file(home / "model-catalog.json"));
  // The cache keeps the time of retrieval but not the cached flag, which belongs to one answer and
  // would be wrong if it were stored.
  EXPECT_EQ(cache["retrievedAt"], fresh["retrievedAt"]);
  EXPECT_FALSE(cache.contains("cached"));

  // The handshake, then the account, then one page.
  std::vector<Json> messages = codex.app_server_messages();
  // Four messages carry only the ids 1 to 3, because "initialized" is a notification and has no
  // id. A new request put in between would shift the ids after it.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0]["id"], 1);
  EXPECT_EQ(messages[0]["method"], "initialize");
  EXPECT_EQ(messages[0]["params"]["clientInfo"], Json({{"name", "tarv"}, {"title", "Tarv"}, {"version", "0.3.1"}}));
  EXPECT_EQ(messages[1], Json({{"method", "initialized"}, {"params", Json::object()}}));
  EXPECT_EQ(messages[2], Json({{"id", 2}, {"method", "account/read"}, {"params", {{"refreshToken", false}}}}));
  EXPECT_EQ(messages[3], Json({{"id", 3}, {"method", "model/list"}, {"params", {{"limit", 100}, {"includeHidden", false}}}}));
  std::vector<std::string> args = codex.calls().at(0)["args"].get<std::vector<std::string>>();
  ASSERT_GE(args.size(), 2u);
  // Only the last two arguments are compared, so options placed before the subcommand are free to
  // change. The size check above keeps end() - 2 inside the vector.
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"app-server", "--strict-config"}));

  // Codex fails: the cache stands in, with the reason.
  codex.set(Json{{"account", {{"type", "chatgpt"}}},
                 {"app_server", {{"exit", {{"status", 3}, {"stderr", "backend unreachable"}}}}}});
  // A cached answer still exits with status 0; only the cached flag and the warning tell it from a
  // fresh one.
  run = tarv({"models", "--format", "json"});
  ASSERT_EQ(run.status, 0) << run.err;
  Json cached = Json::parse(run.out);
  EXPECT_EQ(cached["cached"], true);
  EXPECT_EQ(cached["models"], fresh["models"]);
  EXPECT_EQ(cached["warning"], "Current model list could not be retrieved. Showing cached list from \"" +
                                   fresh["retrievedAt"].get<std::string>() +
                                   "\": Codex metadata connection exited (exit status: 3): backend unreachable");

  // Without a cache the failure is the command's.
  std::filesystem::remove(home / "model-catalog.json");
  // The failing app server set above is still in force, so removing the cache is the only
  // difference from the previous run.
  run = tarv({"models"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Current model list could not be retrieved; no cached list is available. Retry after resolving: "
            "Codex metadata connection exited (exit status: 3): backend unreachable\n");
}

TEST_F(CodexCommands, LoginRunsTheDeviceSignInOnTheTerminal) {
  TarvRun run = tarv({"login"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Open https://auth.example/device and enter the code FAKE-CODE\n");
  std::vector<Json> calls = codex.calls();
  // One run for the sign-in itself and one to read which account it left.
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> args = calls[0]["args"].get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"login", "--device-auth"}));
  EXPECT_NE(std::find(args.begin(), args.end(), "forced_login_method=\"chatgpt\""), args.end());
  EXPECT_EQ(calls[0]["pgid"], calls[0]["parent_pgid"]);  // on the terminal, in tarv's group
  EXPECT_EQ(calls[0]["env"]["CODEX_HOME"], (home / "codex").string());
  EXPECT_EQ(calls[1]["args"].back(), "--strict-config");  // the status read afterwards

  // A sign-in that leaves an API-key account is refused with the warning.
  codex.set(Json{{"login_account", {{"type", "apiKey"}}}});
  // The sign-in process itself succeeds here; the refusal comes from the account type read after
  // it.
  run = tarv({"login"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Error: Sign in to a ChatGPT subscription with tarv login. API-key authentication is not "
                         "supported.\n"),
            std::string::npos)
      << run.err;

  codex.set(Json{{"login_exit", 4}});
  run = tarv({"login"});
  EXPECT_EQ(run.status, 1);
  // Codex's status 4 appears in the message only; tarv itself exits with 1.
  EXPECT_NE(run.err.find("exited exit status: 4"), std::string::npos) << run.err;

  configure("service");
  EXPECT_EQ(tarv({"login"}).err, "Error: This host has no worker\n");
}

TEST_F(CodexCommands, ACodexChildEndsWithTheCommandKilledWhileItRuns) {
  codex.set(Json{{"account", {{"type", "chatgpt"}}}, {"app_server", {{"hang", {"model/list"}}}}});
  BackgroundTarv models({"models"}, env());
  const auto asked_for_models = [&] {
    for (const Json& message : codex.app_server_messages()) {
      if (message.contains("method") && message["method"] == "model/list") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(asked_for_models, std::chrono::seconds(30))) << models.err();
  // The stand-in leads a group of its own: its group id is its process id.
  const pid_t codex_pid = codex.calls().at(0)["pgid"].get<pid_t>();
  const std::string stat = "/proc/" + std::to_string(codex_pid) + "/stat";
  // Gone, or a zombie that its new parent has not reaped yet.
  const auto codex_ended = [&] {
    std::string text;
    try {
      text = read_file(stat);
    } catch (const std::exception&) {
      // The /proc entry disappears once the process has been reaped, so a failed read counts as
      // ended.
      return true;
    }
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses, hence the search for the last one. In "4321 (codex) Z 1" it is at
    // index 11, and 11 + 2 is the index of Z.
    return text.compare(text.rfind(')') + 2, 1, "Z") == 0;
  };
  // Codex must still be running before the kill, or the check at the end would pass without
  // proving anything.
  ASSERT_FALSE(codex_ended());
  // SIGKILL cannot be caught, so tarv gets no chance to stop its child; the child has to end
  // without any cleanup by tarv.
  models.signal(SIGKILL);
  EXPECT_EQ(models.wait_exit(), -1);
  const bool ended = eventually(codex_ended, std::chrono::seconds(15));
  // Ends a leftover child so that a failing test does not leave a hanging process behind. The
  // result was stored first, so this kill cannot turn the failure into a pass.
  if (!ended) ::kill(codex_pid, SIGKILL);
  EXPECT_TRUE(ended) << "Codex outlived the command that started it";
}

}  // namespace
}  // namespace tarv::test
