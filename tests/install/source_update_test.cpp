// A build from source installed, set up with an enrolled repository, then
// updated to the next build the way README.md tells an operator to.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "config/config_file.hpp"
#include "config/initial_config.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/tarv_process.hpp"
#include "fakes/terminal_session.hpp"
#include "fakes/tool_standins.hpp"
#include "operations/systemd_unit.hpp"
#include "test_support.hpp"
#include "util/json_file.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The installer refuses root: it ran as the unprivileged user, and what it
// made goes back to the test's own user for the steps after it.
void give_back(const fs::path& root) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(root.c_str(), 0, 0), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
}

class SourceUpdate : public ::testing::Test {
 protected:
  SourceUpdate() {
    github.add_repo("acme/widget", 7);
    github.add_user_token("gho_octo", "octo", 21);
    tools.add_rule("gh", Json{{"prefix", {"api", "user"}}, {"stdout", R"({"login":"octo"})"}});
    tools.add_rule("gh", Json{{"prefix", {"auth", "token"}}, {"stdout", "gho_octo\n"}});
    tools.run_user_unit(unit);
    tools.set_unit_env(Json{{"TARV_GITHUB_API_URL", github.url()}, {"TARV_GITHUB_WEB_URL", github.url()}});
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", user_home.string()},
            {"TARV_HOME", home.string()},
            {"PATH", tools.path_value() + ":/usr/bin:/bin"},
            {"TARV_GITHUB_API_URL", github.url()},
            {"TARV_GITHUB_WEB_URL", github.url()}};
  }
  // The installed command, as the operator's shell finds it.
  TarvRun tarv(const std::vector<std::string>& args) {
    return run_program((user_home / ".local/bin/tarv").string(), args, env(), "", 60s);
  }
  // As setup leaves a machine that runs the service and a worker.
  void set_up_as_setup_would() {
    Json config = initial_config(home);
    config["role"] = "both";
    config["port"] = port;
    config["serviceUrl"] = "http://127.0.0.1:" + std::to_string(port);
    config["operator"] = "octo";
    config["app"] = github.app_block();
    config["app"]["slug"] = "tarv-test";
    config["catchUp"]["enabled"] = false;
    config["worker"]["model"] = "gpt-5.5";
    config["worker"]["effort"] = "high";
    save_config(home, config);
    const fs::path unit_dir = user_home / ".config/systemd/user";
    fs::create_directories(unit_dir);
    write_file(unit_dir / unit, service_unit_text(home, home / "current/tarv", tools.path_value() + ":/usr/bin:/bin"));
  }
  std::string journal() const { return tools.unit_output(unit); }

  TempDir root;
  fs::path user_home = root / "user";
  fs::path home = user_home / ".local/share/tarv";
  std::string unit = service_unit_name(home);
  std::uint16_t port = free_loopback_port();
  FakeGitHub github;
  ToolStandins tools{user_home, root / "bin", {"systemctl", "journalctl", "loginctl", "gh"}};
  LaunchedUnits launched{tools};
};

TEST_F(SourceUpdate, TheNextBuildTakesOverConfigStoreAndRepositories) {
  {
    fs::create_directories(user_home);
    give_to_terminal_user(root.path());
    TerminalSession install(tarv_binary(), {"install", "--no-setup"}, {{"HOME", user_home.string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_EQ(install.wait_exit(), 0) << install.output();
    give_back(root.path());
  }
  set_up_as_setup_would();
  const TarvRun started = tarv({"start"});
  ASSERT_EQ(started.status, 0) << started.err << journal();
  const TarvRun enrolled = tarv({"enroll", "acme/widget"});
  ASSERT_EQ(enrolled.status, 0) << enrolled.err << journal();
  const std::string config_before = read_file(home / "config.json");

  const TarvRun updated = run_program(std::string(TARV_SOURCE_DIR) + "/scripts/update", {next_tarv_binary().string()},
                                      env(), "", 180s);
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err << journal();
  EXPECT_EQ(updated.out, "Tarv updated to 0.3.2 and restarted.\n");

  // The new build runs as the unit's main process, on the same home.
  ASSERT_EQ(tools.launched_pids().size(), 2u) << journal();
  EXPECT_EQ(read_json_file(home / "ready.json").value_or(Json()),
            (Json{{"pid", tools.launched_pids().back()}, {"version", "0.3.2"}}));
  EXPECT_TRUE(fs::read_symlink(home / "current").filename().string().starts_with("0.3.2-"));
  EXPECT_EQ(tarv({"version"}).out, "0.3.2\n");
  EXPECT_EQ(read_file(home / "config.json"), config_before);
  const TarvRun status = tarv({"--format", "json", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  const Json repos = Json::parse(status.out)["repos"];
  ASSERT_EQ(repos.size(), 1u) << status.out;
  EXPECT_EQ(repos[0]["name"], "acme/widget");
  EXPECT_EQ(repos[0]["installation"], 7);

  // What the update staged or served is gone; Tarv stops as before.
  for (const auto& entry : fs::directory_iterator(home)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".update-")) << entry.path();
  }
  EXPECT_EQ(tarv({"stop"}).status, 0);
  EXPECT_EQ(launched.wait_exit(tools.launched_pids().back()), 0) << journal();
}

}  // namespace
}  // namespace tarv::test
