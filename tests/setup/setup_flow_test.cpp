// `tarv setup` as an operator runs it: the real program in a terminal of its
// own, the stand-ins for systemd and Codex on PATH, a paired service on
// loopback https, and the unit's `tarv run` really launched.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "async_support.hpp"
#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_codex.hpp"
#include "fakes/background_tarv.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/git_repo.hpp"
#include "fakes/routed_http_server.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/terminal_session.hpp"
#include "fakes/test_keys.hpp"
#include "fakes/tool_standins.hpp"
#include "operations/tool_command.hpp"
#include "http/http_client.hpp"
#include "install/release_target.hpp"
#include "operations/systemd_unit.hpp"
#include "process/process_test_support.hpp"
#include "test_support.hpp"
#include "util/ascii.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_lock.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorkerId = "worker-7";
// A long run of one letter that no other output contains, so a search of the terminal output shows
// reliably whether the token was echoed.
const std::string kWorkerToken(64, 'w');
const std::string kIntro =
    "\nTarv setup\n\nConnect GitHub, choose a review model, and start Tarv in the background.\n"
    "Press Enter to accept the value in brackets. You can rerun tarv setup to continue.\n";
// The last words of an interrupted setup. Tests compare them with ends_with, so anything printed
// after them fails too.
const std::string kInterrupted = "Error: Setup interrupted. Run tarv setup to continue.\n";

class SetupFlow : public ::testing::Test {
 protected:
  // Prepares a machine on which a worker setup can succeed. A test that wants a failure changes
  // one of these answers before it starts the session.
  SetupFlow() {
    FakeCodex::link_into(tools.bin());
    write_file(root / "ca.pem", ca.cert_pem());
    const Json healthy{{"ok", true}, {"service", "tarv"}, {"configured", true}};
    service.route("GET", "/health", FakeResponse::json(200, healthy));
    service.route("POST", "/worker/ping", FakeResponse::json(200, Json{{"id", kWorkerId}}));
    // A null reply means that there is no job, so a started worker stays idle during the test.
    service.route("POST", "/worker/next", FakeResponse::json(200, nullptr));
    tools.run_user_unit(unit);
    // The launched runtime gets its environment from here and not from env(), so the test CA has
    // to be named in both places for https to the paired service to work.
    tools.set_unit_env(Json{{"SSL_CERT_FILE", (root / "ca.pem").string()}});
    tools.add_rule("id", Json{{"args", {"-un"}}, {"stdout", "tester\n"}});
    tools.add_rule("loginctl", Json{{"prefix", {"show-user"}}, {"stdout", "yes\n"}});
    tools.add_rule("systemctl", Json{{"args", {"--user", "is-enabled", unit}}, {"stdout", "enabled\n"}});
    tools.add_rule("systemctl", Json{{"args", {"--user", "is-active", unit}}, {"stdout", "active\n"}});
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", user_home.string()},
            {"TARV_HOME", home.string()},
            {"PATH", tools.path_value()},
            {"XDG_RUNTIME_DIR", "/run/user/test"},
            {"SSL_CERT_FILE", (root / "ca.pem").string()}};
  }
  // Starts `tarv setup` with the given options and returns while it is still running. The root
  // directory is handed over right before each start, so that files the test has written since the
  // last run are included.
  std::unique_ptr<TerminalSession> setup(std::vector<std::string> args = {}) {
    give_to_terminal_user(root.path());
    args.insert(args.begin(), "setup");
    return std::make_unique<TerminalSession>(tarv_binary(), args, env());
  }
  // Waits for the prompt, then types the answer and a line feed.
  static void answer(TerminalSession& session, const std::string& prompt, const std::string& text) {
    ASSERT_TRUE(session.wait_for_output(prompt)) << session.output();
    session.send(text + "\n");
  }
  // Ctrl-C, typed again until setup reports it.
  static void interrupt(TerminalSession& session) {
    // Looks for the message before each keystroke and waits up to 250 ms each time, so 40 rounds
    // give setup about 10 seconds. A single keystroke could arrive before setup is ready to handle
    // it.
    for (int i = 0; i < 40 && !session.wait_for_output("Setup interrupted", 250ms); ++i) session.send("\x03");
  }
  // The answers of a worker's first pairing with this test's service.
  void pair_worker(TerminalSession& session) const {
    // This prompt has no bracketed default, so the helper suits a home without a saved serviceUrl.
    // The Worker ID prompt is matched only up to its bracket, because the default inside it
    // varies.
    answer(session, "Connection-service HTTPS URL: ", service.url());
    answer(session, "Worker ID from tarv pair [", kWorkerId);
    answer(session, "Worker token from tarv pair: ", kWorkerToken);
  }
  // Reads the file anew on each call, so a test can look at what has been saved while a session
  // still waits at a prompt. With nothing to read the result is a null Json.
  Json config_file() const { return read_json_file(home / "config.json").value_or(Json()); }
  // The log of the launched unit, or an empty string if the unit never wrote one. Tests add it to
  // failure messages, since a runtime that fails to start explains itself here and not on the
  // terminal.
  std::string journal() const {
    const fs::path log = user_home / ".fake-tools" / (unit + ".log");
    return fs::exists(log) ? read_file(log) : std::string();
  }

  // Declaration order matters from here on: home and user_home are built from root, unit from
  // home, tools from user_home and service from ca. Destruction runs in reverse, so root outlives
  // whatever uses its directories.
  TempDir root;
  fs::path home = root / "tarv home";
  fs::path user_home = root / "user";
  std::string unit = service_unit_name(home);
  ToolStandins tools{user_home, root / "bin", {"systemctl", "loginctl", "id", "gh", "git", "sudo"}};
  FakeCodex codex{home};
  TestCertificateAuthority ca;
  // The certificate covers both the name and the address of loopback, and is signed by the CA
  // whose PEM file SSL_CERT_FILE points to.
  RoutedHttpServer service{nullptr, ca.issue({"localhost"}, {"127.0.0.1"})};
  LaunchedUnits launched{tools};  // first to go: kills and reaps what is left
};

// The complete first run of a worker. It checks the terminal text, the saved configuration, where
// Codex keeps its state, and finally that the launched runtime is the process named by the ready
// and lock files.
TEST_F(SetupFlow, WorkerIsPairedSignedInStartedAndChecked) {
  auto session = setup({"--role", "worker"});
  // Typed with a trailing slash on purpose: the configuration is later expected to hold
  // service.url() without it.
  answer(*session, "Connection-service HTTPS URL: ", service.url() + "/");
  answer(*session, "Worker ID from tarv pair [", kWorkerId);
  answer(*session, "Worker token from tarv pair: ", kWorkerToken);
  // An empty answer is just Enter and takes the value in brackets, which is why gpt-5.5 and medium
  // are expected in the configuration below.
  answer(*session, "Choose a number or name [gpt-5.5]: ", "");
  answer(*session, "Choose a number or name [medium]: ", "");
  // Starting the unit and waiting for its readiness happen inside this wait, hence the generous
  // limit. The journal is printed on failure because the cause may lie in the runtime.
  ASSERT_EQ(session->wait_exit(90s), 0) << session->output() << journal();
  const std::string& out = session->output();

  EXPECT_TRUE(out.starts_with(kIntro)) << out;
  // No role prompt: the option chose it. The token is not echoed.
  EXPECT_EQ(out.find("What should run on this machine?"), std::string::npos);
  EXPECT_EQ(out.find(kWorkerToken), std::string::npos);
  EXPECT_NE(out.find("\nTarv installed. Settings and review history: " + home.string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("\nTo use the tarv command in this terminal, run:\n  export PATH=\"$HOME/.local/bin:$PATH\"\n"),
            std::string::npos);
  // Codex had no account: its device login ran on this terminal.
  EXPECT_NE(out.find("Authenticate on your desktop using the URL and code printed below.\n"), std::string::npos);
  EXPECT_NE(out.find("\nHigher reasoning levels give the model more time to work on each review.\n"),
            std::string::npos);
  EXPECT_NE(out.find("persistent startup"), std::string::npos) << out;
  EXPECT_NE(out.find("[OK] review runtime"), std::string::npos) << out;
  // Checked as the end of the output, so neither a warning nor a further question may follow the
  // closing text.
  EXPECT_TRUE(out.ends_with("\nSetup complete. Tarv is running in the background.\n\n"
                            "  tarv status     See connected repositories and review activity\n"
                            "  tarv doctor     Check your installation\n\n"
                            "No test review was started.\n"
                            "This worker will process reviews sent by your Tarv service.\n"))
      << out;
  // Never a GitHub, public-address or repository question on a worker.
  for (const char* absent : {"\nConnect GitHub\n", "public HTTPS address", "Choose repositories"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent;
  }

  const Json config = config_file();
  EXPECT_EQ(config["role"], "worker");
  EXPECT_EQ(config["serviceUrl"], service.url());
  EXPECT_EQ(config["worker"]["id"], kWorkerId);
  EXPECT_EQ(config["worker"]["token"], kWorkerToken);
  EXPECT_EQ(config["worker"]["model"], "gpt-5.5");
  EXPECT_EQ(config["worker"]["effort"], "medium");
  // The lock that keeps out a second setup has to be gone after a normal exit as well, or the next
  // run would be refused.
  EXPECT_FALSE(fs::exists(home / "setup.lock"));
  // Every Codex run, its first `--version` too, keeps its state in Tarv's
  // Codex home and never in the operator's ~/.codex.
  const std::vector<Json> codex_runs = codex.calls();
  // Guards the front() call below, which is undefined on an empty vector.
  ASSERT_FALSE(codex_runs.empty());
  EXPECT_EQ(codex_runs.front()["args"], Json({"--version"}));
  for (const Json& run : codex_runs) EXPECT_EQ(run["env"]["CODEX_HOME"], (home / "codex").string()) << run["args"];
  EXPECT_TRUE(tools.call_args("codex").empty());

  // The unit's runtime runs and answers as the readiness wait saw it.
  ASSERT_EQ(tools.launched_pids().size(), 1u) << journal();
  const pid_t runtime = tools.launched_pids()[0];
  // Both files have to name the launched process itself. A pid left by some other process would
  // mean that setup took the wrong runtime for ready.
  EXPECT_EQ(read_json_file(home / "ready.json").value_or(Json())["pid"], runtime);
  EXPECT_EQ(check_process_identity(home / "runtime.lock"), static_cast<std::uint32_t>(runtime));
  const auto systemctl = tools.call_args("systemctl");
  // The next two lines index the calls directly. Their order matters: systemd has to reload its
  // unit files before the new unit can be enabled and started.
  ASSERT_GE(systemctl.size(), 2u);
  EXPECT_EQ(systemctl[0], (std::vector<std::string>{"--user", "daemon-reload"}));
  EXPECT_EQ(systemctl[1], (std::vector<std::string>{"--user", "enable", "--now", unit}));
}

// Runs setup twice on the same home. The second run has to let the first runtime finish and stop
// it before a new one starts, so the test follows both pids through the handover.
TEST_F(SetupFlow, WorkerRerunDrainsTheRunningWorkerAndReplacesIt) {
  auto first = setup({"--role", "worker"});
  pair_worker(*first);
  answer(*first, "Choose a number or name [gpt-5.5]: ", "");
  answer(*first, "Choose a number or name [medium]: ", "");
  ASSERT_EQ(first->wait_exit(90s), 0) << first->output() << journal();
  ASSERT_EQ(tools.launched_pids().size(), 1u);
  // Remembered now, because the second run adds its own pid to the same list.
  const pid_t drained = tools.launched_pids()[0];

  // Enter keeps every saved answer but the token, which is asked again.
  auto again = setup();
  // Started without --role, so the role is asked, and its default is now the saved worker instead
  // of both.
  answer(*again, "Choose a number or name [worker]: ", "");
  answer(*again, "Connection-service HTTPS URL [" + service.url() + "]: ", "");
  answer(*again, "Worker ID from tarv pair [" + kWorkerId + "]: ", "");
  // The prompt shows no bracketed default, so Enter would not keep the saved token; it has to be
  // typed again.
  answer(*again, "Worker token from tarv pair: ", kWorkerToken);
  answer(*again, "Choose a number or name [gpt-5.5]: ", "");
  answer(*again, "Choose a number or name [medium]: ", "");
  ASSERT_EQ(again->wait_exit(90s), 0) << again->output() << journal();
  EXPECT_TRUE(again->output().ends_with("This worker will process reviews sent by your Tarv service.\n"));
  // Setup went on only after the running worker acknowledged its drain; then its unit was stopped.
  const auto systemctl = tools.call_args("systemctl");
  // Calls of both runs are in this list, so the stop is searched for and not expected at a fixed
  // index. The first run had nothing to stop.
  EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), std::vector<std::string>{"--user", "stop", unit}),
            systemctl.end());
  // Exit status 0 shows that the old runtime ended in an orderly way after its drain.
  EXPECT_EQ(launched.wait_exit(drained), 0) << journal();
  ASSERT_EQ(tools.launched_pids().size(), 2u);
  // The lock has passed to the second runtime. If the old one still held it, the pid here would be
  // that of the first.
  EXPECT_EQ(check_process_identity(home / "runtime.lock"), static_cast<std::uint32_t>(tools.launched_pids()[1]));
}

// Setup's doctor checks Codex's capabilities too: a Codex that lacks one
// keeps setup from calling itself complete.
TEST_F(SetupFlow, ACodexWithoutARequiredCapabilityIsNoCompleteSetup) {
  // Makes the fake Codex leave one flag out of what it reports, while sign-in and model choice
  // still work. The fault therefore shows up only in the final checks.
  codex.set(Json{{"omit_flags", {"--ignore-rules"}}});
  auto session = setup({"--role", "worker"});
  pair_worker(*session);
  answer(*session, "Choose a number or name [gpt-5.5]: ", "");
  answer(*session, "Choose a number or name [medium]: ", "");
  // All questions were answered as in a successful run, so the exit status 1 comes from the failed
  // check alone.
  EXPECT_EQ(session->wait_exit(90s), 1) << session->output() << journal();
  const std::string& out = session->output();
  EXPECT_NE(out.find("[FAIL] review runtime"), std::string::npos) << out;
  EXPECT_NE(out.find("Installed Codex lacks --ignore-rules; update the official CLI."), std::string::npos) << out;
  EXPECT_EQ(out.find("Setup complete"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("Error: Some setup checks failed. Fix the reported issue and rerun tarv setup.\n")) << out;
}

// Ctrl-C at the terminal or SIGTERM while a long step that is no prompt runs
// (a captured tool, the Codex release metadata, the Codex download): the step
// ends with setup, which says so and leaves no child, staging or lock, and
// worker.codex as it was.
TEST_F(SetupFlow, AnInterruptEndsTheLongStepInProgressAndLeavesNothingBehind) {
  // A server of its own for the release metadata and the package, separate from the paired
  // service, so that its recorded requests belong to the Codex installation only.
  RoutedHttpServer releases;
  // The name is built from the target triple of this build, because setup looks for the asset of
  // its own platform.
  const std::string asset = std::string("codex-package-") + kCodexTargetTriple + ".tar.gz";
  const std::string download = "/openai/codex/releases/download/rust-v1.2.3/" + asset;
  // 1 MiB, or 1048576 bytes, is announced, but the body below holds only 65536. The remaining
  // 983040 bytes never come, so the download stays in progress until it is interrupted.
  const std::size_t size = 1 << 20;
  const Json release = {{"tag_name", "rust-v1.2.3"},
                        {"draft", false},
                        {"prerelease", false},
                        {"assets",
                         {{{"name", asset},
                           {"browser_download_url", releases.url() + download},
                           {"size", size},
                           {"digest", "sha256:" + std::string(64, '0')}}}}};
  // The package is announced whole and stalls after its first bytes.
  FakeResponse stalled = text_response(200, std::string(64 * 1024, 'x'), "application/octet-stream");
  // States the full size while the body is shorter, so the client keeps waiting for more and does
  // not take the 64 KiB for the whole package.
  stalled.headers.emplace_back("Content-Length", std::to_string(size));
  // Sends all the bytes there are, then stalls for 300 seconds, far longer than the test waits for
  // setup to exit.
  stalled.pause_after = stalled.body.size();
  stalled.delay = 300s;
  releases.route("GET", download, stalled);
  auto environment = env();
  environment["TARV_GITHUB_API_URL"] = releases.url();
  environment["TARV_GITHUB_WEB_URL"] = releases.url();

  const fs::path grandchildren = user_home / ".fake-tools" / "grandchildren.txt";
  // True once a directory under tools holds a package file with at least one byte, which proves
  // that the download has really begun. The tools directory may not exist yet while this is
  // polled, and iterating over a missing directory would throw.
  const auto staged_download = [&] {
    if (!fs::exists(home / "tools")) return false;
    for (const auto& entry : fs::directory_iterator(home / "tools")) {
      if (fs::exists(entry.path() / "package.tar.gz") && fs::file_size(entry.path() / "package.tar.gz") > 0) return true;
    }
    return false;
  };
  // The step that is in progress when the signal arrives. It decides which answer is delayed and
  // which sign the test waits for before it sends the signal.
  enum class Stage { kCapturedTool, kReleaseMetadata, kDownload };
  struct Case {
    const char* name;
    Stage stage;
    int signal;
  };
  const std::vector<Case> cases = {
      {"git --version hangs, Ctrl-C", Stage::kCapturedTool, SIGINT},
      {"git --version hangs, SIGTERM", Stage::kCapturedTool, SIGTERM},
      {"release metadata does not answer, Ctrl-C", Stage::kReleaseMetadata, SIGINT},
      {"release metadata does not answer, SIGTERM", Stage::kReleaseMetadata, SIGTERM},
      {"package download stalls, Ctrl-C", Stage::kDownload, SIGINT},
      {"package download stalls, SIGTERM", Stage::kDownload, SIGTERM},
  };
  // The six cases share one fixture, so the tool rules, the release route, the recorded requests
  // and the configuration are set again at the top of each round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json git_rules = Json::array();
    // The hanging git also starts a process of its own. Ending only the direct child would leave
    // that grandchild behind, which is what the pid checks below look for.
    if (c.stage == Stage::kCapturedTool) git_rules.push_back(Json{{"args", {"--version"}}, {"grandchild", true}, {"hang", true}});
    // Written in the other stages too, with an empty rule list, so that the hang of an earlier
    // case does not carry over.
    write_json_file(user_home / ".fake-tools" / "git.json", Json{{"rules", git_rules}});
    // A file left by the previous case would satisfy the wait for grandchildren at once, and the
    // signal would be sent before git runs.
    fs::remove(grandchildren);
    FakeResponse metadata = text_response(200, release.dump(), "application/json");
    if (c.stage == Stage::kReleaseMetadata) metadata.delay = 300s;
    releases.route("GET", "/repos/openai/codex/releases/latest", metadata);
    // The metadata stage waits until a request is recorded; an old one would end that wait too
    // early.
    releases.clear_requests();
    Json config = initial_config(home);
    // A path that does not exist makes setup offer the installation. The value is also unusual
    // enough to show later that the interrupted run did not replace it.
    config["worker"]["codex"] = "/nonexistent/codex";
    save_config(home, config);
    // Runs of earlier cases stay recorded, so the check below compares against this count.
    const std::size_t git_runs = tools.calls("git").size();

    give_to_terminal_user(root.path());
    // Built directly and not through setup(), because this run needs the two GitHub addresses
    // added to environment.
    TerminalSession session(tarv_binary(), {"setup", "--role", "worker"}, environment);
    pair_worker(session);
    if (c.stage == Stage::kCapturedTool) {
      // Each stage is confirmed by something it leaves behind, here the file of pids, before the
      // signal goes out. A fixed sleep could hit setup before or after the step under test.
      ASSERT_TRUE(eventually([&] { return fs::exists(grandchildren); })) << session.output();
    } else {
      answer(session, "Install the latest official standalone Codex package? [Y/n]: ", "");
      if (c.stage == Stage::kReleaseMetadata) {
        ASSERT_TRUE(eventually([&] { return !releases.requests().empty(); })) << session.output();
      } else {
        ASSERT_TRUE(eventually(staged_download)) << session.output();
      }
    }
    // SIGINT is produced by typing Ctrl-C, so it takes the way through the terminal. SIGTERM goes
    // straight to the setup process, as from a service manager or kill, and its children receive
    // nothing from the test.
    if (c.signal == SIGINT) {
      interrupt(session);
    } else {
      ::kill(session.pid(), SIGTERM);
    }
    // 20 seconds is well below the 300 of the stalled replies, so setup cannot pass by simply
    // waiting for the step to end.
    EXPECT_EQ(session.wait_exit(20s), 1);
    EXPECT_TRUE(session.output().ends_with(kInterrupted)) << session.output();

    EXPECT_FALSE(fs::exists(home / "setup.lock"));
    // Either the directory was never made or its staging entry was removed again; an empty
    // directory may stay.
    EXPECT_TRUE(!fs::exists(home / "tools") || fs::is_empty(home / "tools"));
    EXPECT_EQ(config_file()["worker"]["codex"], "/nonexistent/codex");
    if (c.stage == Stage::kCapturedTool) {
      const std::vector<Json> runs = tools.calls("git");
      // Exactly one more run than before: the hanging `git --version`. This also makes runs.back()
      // the run of this case.
      ASSERT_EQ(runs.size(), git_runs + 1);
      std::vector<pid_t> started = {runs.back()["pid"].get<pid_t>()};
      std::istringstream listed(read_file(grandchildren));
      for (pid_t pid; listed >> pid;) started.push_back(pid);
      ASSERT_EQ(started.size(), 2u);
      for (const pid_t pid : started) {
        // Checks that neither process outlives setup. The wait allows for the short time between
        // the kill and the process really being gone.
        EXPECT_TRUE(wait_until_gone(pid)) << pid;
        ::waitpid(pid, nullptr, WNOHANG);  // adopted by this subreaper: reaped here
      }
    }
  }
  // No case got as far as starting the unit.
  EXPECT_TRUE(tools.launched_pids().empty());
}

// Shows where the defaults of the two model questions come from when the catalogue marks no model
// as default, and that an answer may be a number or a name in any letter case.
TEST_F(SetupFlow, ModelChoiceFollowsTheCatalogueAndTheSavedModel) {
  // The second level has no description, so the list also has to cope with an entry that lacks
  // one.
  const Json levels = Json::parse(R"([{"reasoningEffort":"low","description":"Fast"},{"reasoningEffort":"high"}])");
  // Both models carry isDefault false, so the catalogue alone offers nothing for Enter to choose.
  const Json models = Json::array({Json{{"id", "m1"}, {"model", "m1"}, {"displayName", "M1"}, {"isDefault", false},
                                        {"defaultReasoningEffort", "low"}, {"supportedReasoningEfforts", levels}},
                                   Json{{"id", "m2"}, {"model", "m2"}, {"displayName", "M2"}, {"isDefault", false},
                                        {"defaultReasoningEffort", "high"}, {"supportedReasoningEfforts", levels}}});
  // The account is already signed in, so no device login comes between pairing and the model
  // question. The null cursor marks this page as the last.
  codex.set(Json{{"account", {{"type", "chatgpt"}, {"email", "op@example.com"}}},
                 {"pages", Json::array({Json{{"data", models}, {"nextCursor", nullptr}}})}});
  struct Case {
    const char* name;
    Json saved_model;  // worker.model before the run
    std::vector<std::string> answers;
    std::string end;
  };
  // Counts how far into the growing pid list the clean-up has come. If one runtime has been
  // launched after the second case, the count becomes 1 and the third case begins at index 1,
  // leaving the finished process alone.
  std::size_t stopped = 0;  // launched runtimes already ended
  const std::vector<Case> cases = {
      {"no default entry on a fresh configuration", nullptr, {},
       "Error: The provider did not report a default model. Retry model discovery before completing initial setup.\n"},
      // Without a default entry the saved model stands in, and Enter keeps it and its effort.
      {"saved model as the default", "m2",
       {"Choose a number or name [m2]: ", "", "Choose a number or name [high]: ", ""},
       "This worker will process reviews sent by your Tarv service.\n"},
      {"another model and effort by number and name", "m2",
       {"Choose a number or name [m2]: ", "1", "Choose a number or name [high]: ", "LOW"},
       "This worker will process reviews sent by your Tarv service.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = initial_config(home);
    // Null in the first case, which leaves neither a saved nor a catalogue default.
    config["worker"]["model"] = c.saved_model;
    // The effort is saved together with the model, so its prompt is expected to show high.
    if (c.saved_model.is_string()) config["worker"]["effort"] = "high";
    save_config(home, config);
    auto session = setup({"--role", "worker"});
    pair_worker(*session);
    // Answers come in pairs of prompt and reply. Writing i + 1 < size() also holds for the empty
    // list of the first case, where size() - 1 would wrap around to a huge number.
    for (std::size_t i = 0; i + 1 < c.answers.size(); i += 2) answer(*session, c.answers[i], c.answers[i + 1]);
    // The exit status is not compared, because the first case fails by design and the others
    // succeed; the end of the output tells them apart.
    session->wait_exit(90s);
    EXPECT_TRUE(session->output().ends_with(c.end)) << session->output() << journal();
    // Each case starts with nothing running.
    const std::vector<pid_t> pids = tools.launched_pids();
    // Ends the runtimes that this case added and waits for them, so that the next setup does not
    // find a running worker to drain.
    for (std::size_t i = stopped; i < pids.size(); ++i) {
      ::kill(pids[i], SIGTERM);
      launched.wait_exit(pids[i]);
    }
    stopped = pids.size();
  }
  // The last case chose number 1, which is m1, and typed LOW, which is saved in the catalogue's
  // spelling.
  EXPECT_EQ(config_file()["worker"]["model"], "m1");
  EXPECT_EQ(config_file()["worker"]["effort"], "low");
}

TEST_F(SetupFlow, OneSetupAtATimeAndCtrlCAtTheFirstPromptLeavesNoConfiguration) {
  auto first = setup();
  // The second setup may start only after this prompt has appeared. By then the first one holds
  // the lock, so there is no race about which of them is refused.
  ASSERT_TRUE(first->wait_for_output("Choose a number or name [both]: ")) << first->output();
  EXPECT_TRUE(first->output().starts_with(kIntro + "\nWhat should run on this machine?\n  1. both ")) << first->output();

  auto second = setup();
  // Nothing is typed into this session: it has to give up by itself and not wait for the lock.
  EXPECT_EQ(second->wait_exit(), 1);
  EXPECT_TRUE(second->output().starts_with(
      "Error: Another setup may be running. Finish it before starting setup again.\n  Cause: "))
      << second->output();

  interrupt(*first);
  EXPECT_EQ(first->wait_exit(), 1);
  EXPECT_TRUE(first->output().ends_with(kInterrupted)) << first->output();
  // At the first prompt no role has been chosen, and an interrupted run must not leave a
  // configuration that looks like an answer.
  EXPECT_FALSE(fs::exists(home / "config.json"));
  EXPECT_FALSE(fs::exists(home / "setup.lock"));

  // Released: the next setup runs. A role typed in other letter case selects it,
  // and the fresh configuration is saved once the role is set.
  auto third = setup();
  answer(*third, "Choose a number or name [both]: ", "Worker");
  ASSERT_TRUE(third->wait_for_output("Connection-service HTTPS URL: ")) << third->output();
  interrupt(*third);
  EXPECT_EQ(third->wait_exit(), 1);
  EXPECT_TRUE(third->output().ends_with(kInterrupted)) << third->output();
  // The role was saved before the service URL was asked, so it survives this interrupt, unlike the
  // one at the first prompt.
  EXPECT_EQ(config_file()["role"], "worker");
}

// A configuration that cannot be used must stop setup without being overwritten, since it may hold
// settings the operator wants to repair. The later parts cover a missing HOME and a file that
// holds only null.
TEST_F(SetupFlow, RefusalsBeforeAnythingIsSaved) {
  Json invalid = initial_config(home);
  // Well-formed JSON with a role that does not exist, so it gets through parsing and fails in
  // validation.
  invalid["role"] = "nobody";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config_text;
    std::string output_start;
  };
  const std::vector<Case> cases = {
      {"configuration that fails validation", {}, invalid.dump(), "Error: "},
      {"unparsable configuration", {}, "{", "Error: Invalid JSON in " + (home / "config.json").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home / "config.json", c.config_text);
    auto session = setup(c.args);
    // No prompt is answered, so an exit here means that setup refused before asking anything.
    EXPECT_EQ(session->wait_exit(), 1);
    EXPECT_TRUE(session->output().starts_with(c.output_start)) << session->output();
    // Compared as text and not as JSON, so even a rewrite with the same content would be noticed.
    EXPECT_EQ(read_file(home / "config.json"), c.config_text);
  }

  // Without HOME the installation of the program cannot place its command.
  fs::remove(home / "config.json");
  // setup() always passes HOME, so this session is built by hand from a copy of env() without it.
  auto environment = env();
  environment.erase("HOME");
  give_to_terminal_user(root.path());
  TerminalSession homeless(tarv_binary(), {"setup", "--role", "worker"}, environment);
  EXPECT_EQ(homeless.wait_exit(), 1);
  EXPECT_TRUE(homeless.output().ends_with("Error: HOME is not set\n")) << homeless.output();
  EXPECT_FALSE(fs::exists(home / "config.json"));

  // A configuration of only null is no configuration.
  write_file(home / "config.json", "null\n");
  auto session = setup({"--role", "worker"});
  ASSERT_TRUE(session->wait_for_output("Connection-service HTTPS URL: ")) << session->output();
  EXPECT_TRUE(session->output().starts_with(kIntro)) << session->output();
  // Read while the session waits at the URL prompt. The role from the option is already on disk,
  // so null was treated as a fresh start and replaced.
  EXPECT_EQ(config_file()["role"], "worker");
  interrupt(*session);
  EXPECT_EQ(session->wait_exit(), 1);
}

// A service machine: the operator's gh signed in as "octo", the fake GitHub's
// App (id 4242, slug "tarv-test") to connect, and a loopback https forwarder
// standing for the public address in front of the service's port.
class ServiceSetup : public SetupFlow {
 protected:
  // Runs after the SetupFlow constructor and adds what a service needs: the App's private key and
  // a signed-in gh. The worker answers stay in place, since the role both needs them as well.
  ServiceSetup() {
    write_file(root / "app.pem", test_rsa_key().pkcs1_pem);
    // Matched by prefix, so further arguments after these two words still get the same reply.
    tools.add_rule("gh", Json{{"prefix", {"api", "user"}}, {"stdout", R"({"login":"octo","id":7})"}});
    tools.add_rule("gh", Json{{"prefix", {"auth", "token"}}, {"stdout", "gho_operator\n"}});
    // Names the CA file again beside the GitHub address, so the runtime has both its https trust
    // and the fake GitHub.
    tools.set_unit_env(Json{{"SSL_CERT_FILE", (root / "ca.pem").string()}, {"TARV_GITHUB_API_URL", github.url()}});
  }
  // Sends the GitHub API calls of setup to the fake. The web address is left alone, which is why
  // the printed install link still points to github.com in tests that do not set it.
  std::map<std::string, std::string> service_env() const {
    auto variables = env();
    variables["TARV_GITHUB_API_URL"] = github.url();
    return variables;
  }
  // The counterpart of setup() for tests that talk to GitHub; the two differ only in the
  // environment.
  std::unique_ptr<TerminalSession> service_setup(std::vector<std::string> args) {
    give_to_terminal_user(root.path());
    args.insert(args.begin(), "setup");
    return std::make_unique<TerminalSession>(tarv_binary(), args, service_env());
  }

  // The existing-address prompt names where the address must forward to.
  std::string address_prompt() const {
    return "Public HTTPS address that forwards to http://127.0.0.1:" + std::to_string(port) +
           ", for example https://tarv.example.com: ";
  }

  // The first run's answers up to the App's installation: the forwarder's
  // address, then the fake GitHub's App 4242 with its key.
  void answer_address_and_existing_app(TerminalSession& session) {
    answer(session, address_prompt(), public_site.url());
    answer(session, "Choose a number or name [create]: ", "existing");
    answer(session, "GitHub App ID: ", "4242");
    answer(session, "Private-key PEM file path: ", (root / "app.pem").string());
    answer(session, "[y/N]: ", "y");
    answer(session, "Press Enter when the App is installed: ", "");
  }

  // The port is declared before public_site, which forwards to it and is built right after. The
  // port number is known before anything listens on it; setup and the runtime take it over later.
  FakeGitHub github;
  std::uint16_t port = free_loopback_port();
  TlsForwarder public_site{ca.issue({"localhost"}, {"127.0.0.1"}), port};
};

// A service without a local worker is set up with an existing App and then set up again on the
// saved answers. The second run has to drain, replace and release the running service.
TEST_F(ServiceSetup, ExistingAppServiceStartsAndARerunOnEnterRestartsIt) {
  // Role, ingress and port come as options, so the checks below can insist that their questions
  // never appear.
  auto session = service_setup({"--role", "service", "--ingress", "existing", "--port", std::to_string(port)});
  answer_address_and_existing_app(*session);
  ASSERT_EQ(session->wait_exit(90s), 0) << session->output() << journal();
  const std::string first = session->output();

  EXPECT_NE(first.find("\nConnect GitHub\n"), std::string::npos);
  EXPECT_EQ(first.find("What should run on this machine?"), std::string::npos);
  EXPECT_EQ(first.find("How should GitHub reach this machine?"), std::string::npos);
  EXPECT_NE(first.find("\nInstall the app and choose repositories in your browser:\n"
                       "  https://github.com/apps/tarv-test/installations/new\n"),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("Pair a worker with tarv pair, then enroll repositories using tarv enroll owner/repo --worker "
                       "ID.\n"),
            std::string::npos);
  // Repositories and the model belong to a machine with a worker; a service alone gets the pairing
  // hint instead.
  EXPECT_EQ(first.find("Choose repositories"), std::string::npos);
  EXPECT_EQ(first.find("Choose how Tarv reviews code"), std::string::npos);
  EXPECT_NE(first.find("[OK] GitHub App"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("No test review was started.\nPair a worker and enroll repositories to start reviews.\n"))
      << first;
  // Nothing ran before: nothing was drained or stopped.
  EXPECT_EQ(first.find("Waiting for active reviews"), std::string::npos);

  const Json config = config_file();
  EXPECT_EQ(config["role"], "service");
  EXPECT_EQ(config["operator"], "octo");
  EXPECT_EQ(config["publicUrl"], public_site.url());
  EXPECT_EQ(config["ingress"], (Json{{"type", "existing"}}));
  EXPECT_EQ(config["port"], port);
  EXPECT_EQ(config["app"]["id"], 4242);
  EXPECT_EQ(config["app"]["botId"], 9001);
  // The temporary entry for an App that is still being connected has to be gone once app is
  // complete.
  EXPECT_FALSE(config.contains("pendingApp"));
  ASSERT_EQ(tools.launched_pids().size(), 1u) << journal();
  const pid_t runtime = tools.launched_pids()[0];
  // Ties the lock to the launched process before the rerun, so that the later comparison shows a
  // real change of owner.
  EXPECT_EQ(check_process_identity(home / "runtime.lock"), static_cast<std::uint32_t>(runtime));

  // A rerun on Enter asks nothing about the address or the App, drains the
  // running service, replaces its runtime and releases the drain.
  auto again = service_setup({});
  answer(*again, "Choose a number or name [service]: ", "");
  // Still asked on a rerun, because the operator may want to change which repositories the App can
  // see.
  answer(*again, "Press Enter when the App is installed: ", "");
  ASSERT_EQ(again->wait_exit(90s), 0) << again->output() << journal();
  const std::string second = again->output();
  EXPECT_EQ(second.find("How should GitHub reach this machine?"), std::string::npos);
  EXPECT_EQ(second.find("Connect a GitHub App"), std::string::npos);
  EXPECT_NE(second.find("Waiting for active reviews before applying setup changes.\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("Pair a worker and enroll repositories to start reviews.\n")) << second;
  // The first runtime must have ended normally before the second pid is examined.
  EXPECT_EQ(launched.wait_exit(runtime), 0) << journal();
  ASSERT_EQ(tools.launched_pids().size(), 2u) << journal();
  EXPECT_EQ(check_process_identity(home / "runtime.lock"), static_cast<std::uint32_t>(tools.launched_pids()[1]));
  // The drain went off again: the new runtime leases.
  const TarvRun status = run_tarv({"--format", "json", "status"}, service_env());
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(Json::parse(status.out)["draining"], false) << status.out;
}

// Each row ends setup at a different step with its own message. All of them end before the
// question about the public address, and worker.codex has to keep its value throughout.
TEST_F(ServiceSetup, RefusalsOfTheGitHubAndCodexSteps) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Json changes;                      // laid over a fresh configuration
    std::vector<std::string> answers;  // prompt, answer, prompt, answer, ...
    std::string error;
  };
  // Prompts that end in "[" are matched without their default. An empty reply to the Worker ID
  // takes the id from the fresh configuration, which is enough here because these runs stop later
  // for other reasons.
  const std::vector<Case> cases = {
      // Another account is refused before any ingress step; letter case alone is no other account.
      {"gh signed in as another login", {"--role", "service"}, Json{{"operator", "someone"}}, {},
       "Error: GitHub CLI is signed in as octo; this installation belongs to someone.\n"},
      {"Codex missing, installation declined",
       {"--role", "worker"},
       Json{{"worker", {{"codex", "/nonexistent/codex"}}}},
       {"Connection-service HTTPS URL: ", service.url(), "Worker ID from tarv pair [", "", "Worker token from tarv pair: ",
        kWorkerToken, "Install the latest official standalone Codex package? [Y/n]: ", "n"},
       "Error: Install Codex and rerun setup.\n"},
      // The installation runs and fails (the release is not found): worker.codex stays, so the next run offers it again.
      {"Codex installation that fails",
       {"--role", "worker"},
       Json{{"worker", {{"codex", "/nonexistent/codex"}}}},
       {"Connection-service HTTPS URL: ", service.url(), "Worker ID from tarv pair [", "", "Worker token from tarv pair: ",
        kWorkerToken, "Install the latest official standalone Codex package? [Y/n]: ", ""},
       "Error: Release download failed (404 Not Found)\n"},
      {"worker token left empty", {"--role", "worker"}, Json::object(),
       {"Connection-service HTTPS URL: ", service.url(), "Worker ID from tarv pair [", "", "Worker token from tarv pair: ", ""},
       "Error: Worker pairing token required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = initial_config(home);
    // Merges one level deep. {"worker": {"codex": ...}} changes only codex and keeps the generated
    // worker id, while a plain value such as operator replaces the old one. Assigning the worker
    // object whole would drop its other fields.
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_object() && config[key].is_object()) {
        for (const auto& [inner, inner_value] : value.items()) config[key][inner] = inner_value;
      } else {
        config[key] = value;
      }
    }
    save_config(home, config);
    // Read back from disk after saving, so the comparison below is with what setup really found.
    const Json saved = config_file();
    auto session = service_setup(c.args);
    for (std::size_t i = 0; i + 1 < c.answers.size(); i += 2) answer(*session, c.answers[i], c.answers[i + 1]);
    EXPECT_EQ(session->wait_exit(), 1);
    EXPECT_TRUE(session->output().ends_with(c.error)) << session->output();
    EXPECT_EQ(session->output().find("How should GitHub reach this machine?"), std::string::npos);
    // A declined installation leaves worker.codex as it was, so the next run offers it again.
    EXPECT_EQ(config_file()["worker"]["codex"], saved["worker"]["codex"]);
  }
  // None of the refused runs may have started the unit.
  EXPECT_TRUE(tools.launched_pids().empty());

  // The saved operator differs only in letter case: it is rewritten as gh spells it.
  Json config = initial_config(home);
  // Only the letter case differs from the login that gh reports, so it is the same account and
  // must not be refused.
  config["operator"] = "OCTO";
  save_config(home, config);
  auto session = service_setup({"--role", "service", "--port", std::to_string(port)});
  ASSERT_TRUE(session->wait_for_output("How should GitHub reach this machine?")) << session->output();
  // Checked while the ingress question is open, which shows that the spelling was corrected before
  // that step and without a finished setup.
  EXPECT_EQ(config_file()["operator"], "octo");
  interrupt(*session);
  EXPECT_EQ(session->wait_exit(), 1);
}

// Takes setup through all its questions and then lets the first systemctl call fail. The steps
// after the start must not run, while the answers given before it stay saved.
TEST_F(ServiceSetup, AFailingServiceStartEndsSetupBeforeRepositoriesAndDoctor) {
  // No user manager, as in a container: the error says what to do instead.
  write_json_file(user_home / ".fake-tools" / "systemctl.json",
                  Json{{"rules", Json::array({Json{{"prefix", {"--user"}},
                                                   {"stderr", "Failed to connect to bus: No medium found\n"},
                                                   {"exit", 1}}})}});
  // The role both is used because it would go on to repositories and the health check; their
  // absence then means something.
  auto session = service_setup({"--role", "both", "--ingress", "existing", "--port", std::to_string(port)});
  answer_address_and_existing_app(*session);
  answer(*session, "Choose a number or name [gpt-5.5]: ", "");
  answer(*session, "Choose a number or name [medium]: ", "");
  EXPECT_EQ(session->wait_exit(), 1);
  const std::string& out = session->output();
  // The tool's own error comes first and the hint after it, so the operator sees both the cause
  // and the way out.
  EXPECT_NE(out.find("Error: systemctl exited exit status: 1: Failed to connect to bus: No medium found\n" +
                     std::string(kUserManagerHint) + "\n"),
            std::string::npos)
      << out;
  // Headings and prompts of later steps. One of them in the output would show that setup went on
  // after the failed start.
  for (const char* absent : {"Choose repositories", "Repositories:", "Tarv health check", "Setup complete"}) {
    EXPECT_EQ(out.find(absent), std::string::npos) << absent << "\n" << out;
  }
  // What the steps before learned stays saved for the rerun.
  EXPECT_EQ(config_file()["app"]["botId"], 9001);
  EXPECT_EQ(config_file()["worker"]["model"], "gpt-5.5");
  EXPECT_TRUE(tools.launched_pids().empty());
}

// The longest path: one machine is both service and worker, enrolls two repositories and then
// reviews a pull request that arrives by webhook. A rerun at the end must not enroll again.
TEST_F(ServiceSetup, BothOnAFreshHomeEnrollsEachNamedRepositoryOnceAndReviews) {
  // Path and line point at the line that the head commit below adds to src/a.cc, so the finding
  // lies inside the pull request's diff.
  const Json finding = {{"title", "Null pointer"}, {"body", "p is never set."}, {"path", "src/a.cc"},
                        {"line", 2},               {"severity", "high"}};
  // The review result is handed over as JSON text inside a string, hence the dump(), because Codex
  // returns its final message as text.
  codex.set(Json{{"account", {{"type", "chatgpt"}, {"email", "op@example.com"}}},
                 {"exec", {{"final", Json{{"summary", "One problem."}, {"findings", {finding}}}.dump()}}}});
  tools.add_rule("git", Json{{"exec", "/usr/bin/git"}});
  // The runtime fetches pull requests from the fake GitHub's web origin.
  tools.set_unit_env(Json{{"SSL_CERT_FILE", (root / "ca.pem").string()},
                          {"TARV_GITHUB_API_URL", github.url()},
                          {"TARV_GITHUB_WEB_URL", github.url()}});
  github.add_user_token("gho_operator", "octo", 7);
  for (const char* name : {"Owner/A", "owner/b"}) {
    // 31 is the installation id, and the webhook delivery below has to name the same one.
    github.add_repo(name, 31);
    github.with_state([&](FakeGitHubState& state) {
      // The state is keyed by lower-case names, so "Owner/A" is found as "owner/a". The operator
      // gets admin rights on the repository before setup enrolls it.
      state.repos.at(ascii_lower(name)).object["permissions"] = Json{{"admin", true}};
    });
  }
  auto session = service_setup({"--role", "both", "--ingress", "existing", "--port", std::to_string(port)});
  answer_address_and_existing_app(*session);
  answer(*session, "Choose a number or name [gpt-5.5]: ", "");
  answer(*session, "Choose a number or name [medium]: ", "");
  // Split at the commas this gives "Owner/A", " owner/a ", " " and "owner/b". Trimmed, without the
  // blank entry and compared without letter case, two names remain.
  answer(*session, "Repositories: ", "Owner/A, owner/a , ,owner/b");
  ASSERT_EQ(session->wait_exit(90s), 0) << session->output() << journal();
  const std::string out = session->output();
  EXPECT_NE(out.find("\nChoose repositories for automatic reviews\nEnter GitHub names such as owner/api, "
                     "owner/website.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("New eligible pull requests in enrolled repositories will trigger reviews.\n")) << out;

  // Each name once, lower-cased, in the order given, with the operator's token.
  std::vector<std::string> enrolled;
  for (const auto& request : github.requests("GET", "/user")) {
    EXPECT_EQ(request.header("authorization"), "Bearer gho_operator");
  }
  for (const auto& request : github.requests()) {
    if (request.method == "GET" && request.path.starts_with("/repos/") && request.path.ends_with("/installation")) {
      // Cuts the name out of the path: "/repos/" has 7 characters and "/installation" has 13. For
      // "/repos/owner/a/installation", 27 characters long, 7 remain from position 7 on, which is
      // "owner/a".
      enrolled.push_back(request.path.substr(7, request.path.size() - 7 - 13));
    }
  }
  EXPECT_EQ(enrolled, (std::vector<std::string>{"owner/a", "owner/b"}));

  // The installation reviews: a pull request of the operator opened afterwards
  // is delivered signed, leased by the worker, reviewed and published.
  const fs::path git = github.git_repo("owner/a");
  const std::string base = git_commit(git, {{"src/a.cc", "int a;\n"}}, {}, "Start");
  const std::string head = git_commit(git, {{"src/a.cc", "int a;\nint* p = 0;\n"}}, {base}, "Add a pointer");
  git_set_ref(git, "refs/heads/main", base);
  // GitHub publishes the head of a pull request under this ref, so the runtime can fetch it
  // without knowing a branch.
  git_set_ref(git, "refs/pull/12/head", head);
  Json pull = FakeGitHub::make_pull(12, head, "main", "octo");
  // The pull request has to name the real base commit, or the diff could not be computed from the
  // repository.
  pull["base"]["sha"] = base;
  pull["updated_at"] = now_rfc3339();  // after the enrollment: no backlog
  github.add_pull("owner/a", pull);
  const Json delivery = {{"action", "opened"},
                         {"number", 12},
                         {"pull_request", {{"updated_at", pull["updated_at"]}}},
                         {"repository", {{"full_name", "owner/a"}}},
                         {"installation", {{"id", 31}}}};
  // Sent as GitHub would: to the public address, over https checked against the test CA.
  const std::string secret = config_file()["app"]["webhookSecret"];
  http::Request post;
  post.method = "POST";
  post.url = config_file()["publicUrl"].get<std::string>() + "/webhooks/github";
  post.headers = {{"Content-Type", "application/json"},
                  {"X-GitHub-Event", "pull_request"},
                  {"X-GitHub-Delivery", "delivery-1"},
                  {"X-Hub-Signature-256", "sha256=" + hmac_sha256_hex(secret, delivery.dump())}};
  // The signature covers the exact bytes of the body. Both come from dump() of the same unchanged
  // value, so they agree; a differently formatted body would be refused.
  post.body = delivery.dump();
  // This request is sent by the test process itself, which does not have env(). The variable is
  // removed right after the call so that it does not reach later tests.
  setenv("SSL_CERT_FILE", (root / "ca.pem").c_str(), 1);
  const http::Response delivered = run_async(http::Client().send(post));
  unsetenv("SSL_CERT_FILE");
  EXPECT_LT(delivered.status, 300u) << delivered.body;
  // Returns a copy made inside with_state, so the caller can look at it while the fake server goes
  // on changing its own state.
  const auto reviews = [&] {
    return github.with_state([](FakeGitHubState& state) { return state.repos.at("owner/a").reviews[12]; });
  };
  // Gathers the service status, the log files and the unit's journal for a failure message. It is
  // called only when the assertion below fails, since it starts a process of its own.
  const auto logs = [&] {
    std::string text = run_tarv({"--format", "json", "status"}, service_env()).out;
    if (fs::exists(home / "logs")) {
      for (const auto& entry : fs::directory_iterator(home / "logs")) text += read_file(entry.path());
    }
    return text + journal();
  };
  // The delivery is answered before the review is done: leasing, fetching, the Codex run and
  // publishing follow in the background. So the result is polled for up to 60 seconds.
  ASSERT_TRUE(eventually([&] { return !reviews().empty(); }, 60s)) << logs();
  EXPECT_NE(reviews()[0].dump().find("Null pointer"), std::string::npos) << reviews()[0].dump();

  // A rerun on Enter enrolls nothing again.
  github.clear_requests();
  auto again = service_setup({});
  answer(*again, "Choose a number or name [both]: ", "");
  answer(*again, "Press Enter when the App is installed: ", "");
  answer(*again, "Choose a number or name [gpt-5.5]: ", "");
  answer(*again, "Choose a number or name [medium]: ", "");
  // The same two repositories in another spelling. Compared without letter case both are already
  // enrolled.
  answer(*again, "Repositories: ", "owner/a,OWNER/B");
  ASSERT_EQ(again->wait_exit(90s), 0) << again->output() << journal();
  // The first run asked for the operator's account with his token when it enrolled. With the
  // request list cleared before this run, an empty result shows that no enrollment was tried.
  EXPECT_TRUE(github.requests("GET", "/user").empty());
  EXPECT_NE(again->output().find("Waiting for active reviews before applying setup changes.\n"), std::string::npos);
}

// The App created through the manifest flow, in headless Chromium: the
// browser opens the link setup prints and reaches setup's own server through
// the public address, as an ingress would carry it.
TEST_F(ServiceSetup, BothCreatesItsAppInTheBrowser) {
  const fs::path client_dir = fs::path(TARV_SOURCE_DIR) / "tests" / "browser";
  // Stops at once with the command to run, because without this package the browser script would
  // fail only after the whole terminal dialogue.
  ASSERT_TRUE(fs::exists(client_dir / "node_modules" / "puppeteer-core"))
      << "puppeteer-core is not installed: run npm ci in " << client_dir;
  github.with_state([&](FakeGitHubState& state) { state.hook_config["url"] = public_site.url() + "/webhooks/github"; });
  auto variables = service_env();
  // Set in this test because the browser has to open GitHub's pages too, and these must come from
  // the fake.
  variables["TARV_GITHUB_WEB_URL"] = github.url();
  give_to_terminal_user(root.path());
  TerminalSession session(tarv_binary(), {"setup", "--role", "both", "--ingress", "existing", "--port",
                                          std::to_string(port)},
                          variables);
  answer(session, address_prompt(), public_site.url());
  // Enter takes create, the branch that the other service tests avoid by typing existing.
  answer(session, "Choose a number or name [create]: ", "");
  answer(session, "Choose a number or name [personal]: ", "");
  answer(session, "Choose a number or name [public]: ", "");
  answer(session, "GitHub App name [", "");
  // Printed after the link, so once it is seen the line with the link is complete and can be cut
  // out.
  ASSERT_TRUE(session.wait_for_output("Waiting for GitHub. Keep this terminal open.\n")) << session.output();
  const std::string intro = "Open this link in your browser to connect GitHub:\n  ";
  // Moves past the introduction to the first character of the link; the next line takes everything
  // up to the following line break.
  const std::size_t at = session.output().find(intro) + intro.size();
  const std::string link = session.output().substr(at, session.output().find('\n', at) - at);
  // Checks that the link leads through the public address before it is given to a browser.
  ASSERT_TRUE(link.starts_with(public_site.url() + "/setup/")) << link;

  const char* path = std::getenv("PATH");
  // The script gets the link, the public address and the local address of setup's server. HOME
  // points into the temporary root, so the browser writes no profile to the real user's home.
  // Setup keeps running in its terminal meanwhile and waits for the result.
  const TarvRun browser = run_program(
      "/usr/bin/env",
      {"node", (client_dir / "setup_registration.mjs").string(), link, public_site.url(),
       "http://127.0.0.1:" + std::to_string(port)},
      {{"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", (root / "browser").string()}}, {}, 120s);
  ASSERT_EQ(browser.status, 0) << browser.err << session.output();
  EXPECT_EQ(Json::parse(browser.out)["heading"], "Your GitHub App is ready");

  // This prompt appears only after setup has received the new App from the browser, so reaching it
  // shows that both sides met.
  answer(session, "Press Enter when the App is installed: ", "");
  answer(session, "Choose a number or name [gpt-5.5]: ", "");
  answer(session, "Choose a number or name [medium]: ", "");
  // An empty list is allowed: setup finishes without enrolling a repository.
  answer(session, "Repositories: ", "");
  ASSERT_EQ(session.wait_exit(90s), 0) << session.output() << journal();
  // The install link starts with the fake's address here, because TARV_GITHUB_WEB_URL is set for
  // this run.
  EXPECT_NE(session.output().find("\nInstall the app and choose repositories in your browser:\n  " + github.url() +
                                  "/apps/"),
            std::string::npos);
  const Json config = config_file();
  // The same App ids as with an existing App, but here they were learned through the browser and
  // nobody typed them.
  EXPECT_EQ(config["app"]["id"], 4242);
  EXPECT_EQ(config["app"]["botId"], 9001);
  EXPECT_EQ(config["appRegistration"], (Json{{"ownerType", "personal"}, {"visibility", "public"}}));
  EXPECT_TRUE(session.output().ends_with("New eligible pull requests in enrolled repositories will trigger reviews.\n"))
      << session.output();
}

}  // namespace
}  // namespace tarv::test
