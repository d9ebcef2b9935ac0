// `tarv install` run as an operator would: in a terminal of its own, as an
// unprivileged user, over real directories.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/entry_trap.hpp"
#include "fakes/terminal_session.hpp"
#include "install/release_files.hpp"
#include "test_support.hpp"
#include "util/runtime_lock.hpp"
#include "util/version.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// A setup started by install ran with the child environment only: the
// operator's own shell continues it.
constexpr const char* kSetupFailed = "Error: Tarv setup failed (exit status: 1). Run tarv setup to continue.\n";

const std::string& binary_digest() {
  static const std::string digest = file_sha256_hex(tarv_binary());
  return digest;
}

fs::path release_dir_name() { return fmt::format("{}-{}", kVersion, binary_digest().substr(0, 16)); }

struct InstallRun {
  int status = -1;
  std::string output;
};

// Every entry under root with its kind, mode and contents (links by target),
// for "nothing changed" checks.
std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0) throw std::runtime_error("lstat failed");
    std::string description = fmt::format("{:o}", info.st_mode);
    if (S_ISLNK(info.st_mode)) description += " -> " + fs::read_symlink(entry.path()).native();
    if (S_ISREG(info.st_mode)) description += " " + file_sha256_hex(entry.path());
    out[fs::relative(entry.path(), root).native()] = description;
  }
  return out;
}

std::string mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  return fmt::format("{:o}", info.st_mode & 07777);
}

class InstallCommandTest : public ::testing::Test {
 protected:
  InstallCommandTest() : user_home_(dir_ / "user") { fs::create_directories(user_home_); }

  Env base_env() const { return {{"HOME", user_home_.native()}, {"PATH", "/usr/bin:/bin"}}; }
  fs::path default_home() const { return user_home_ / ".local/share/tarv"; }
  fs::path default_bin() const { return user_home_ / ".local/bin"; }

  // Runs `tarv install ARGS` as the unprivileged user in a terminal; with an
  // answer, waits for the prompt and types it. When setup starts, Ctrl-C at
  // its first question ends it.
  InstallRun install(const Env& env, std::vector<std::string> args = {}, std::optional<std::string> answer = {},
                     bool stdin_is_terminal = true, bool setup_runs = false) {
    give_to_terminal_user(dir_.path());
    args.insert(args.begin(), "install");
    TerminalSession session(tarv_binary(), args, env, {true, stdin_is_terminal, dir_.path()});
    if (answer) {
      EXPECT_TRUE(session.wait_for_output("[Y/n]: ")) << session.output();
      session.send(*answer);
    }
    if (setup_runs) {
      EXPECT_TRUE(session.wait_for_output("What should run on this machine?")) << session.output();
      EXPECT_TRUE(session.wait_for_output("Choose a number or name [both]: ")) << session.output();
      // Typed again until setup takes it: one typed before the prompt listens is dropped.
      for (int i = 0; i < 40 && !session.wait_for_output("Setup interrupted", std::chrono::milliseconds(250)); ++i) {
        session.send("\x03");
      }
    }
    InstallRun run;
    run.status = session.wait_exit();
    run.output = session.output();
    return run;
  }

  std::string installed_text(const fs::path& bin_dir) const {
    return fmt::format("\nTarv {} installed.\n  Command: {}/tarv\n", kVersion, bin_dir.native());
  }
  static std::string path_hint(const std::string& quoted_dir) {
    return fmt::format("\nTo use the tarv command in this terminal, run:\n  export PATH='{}':\"$PATH\"\n", quoted_dir);
  }
  static std::string setup_hint(const std::string& last_line) {
    return "\nNext, connect GitHub and choose your review settings:\n  " + last_line + "\n";
  }

  TempDir dir_;
  fs::path user_home_;
};

TEST_F(InstallCommandTest, InstallsTheRunningBuildAndHandsOverToSetup) {
  const InstallRun run = install(base_env(), {}, "\n", true, true);

  // setup is the installed program's own command, run in the same terminal:
  // whatever it says reaches the operator, and its failure is install's.
  EXPECT_EQ(run.status, 1);
  const std::string expected_start = installed_text(default_bin()) + path_hint(default_bin().native()) +
                                     "Start Tarv setup now? [Y/n]: \nTarv setup\n";
  EXPECT_EQ(run.output.substr(0, expected_start.size()), expected_start) << run.output;
  EXPECT_NE(run.output.find("Error: Setup interrupted. Run tarv setup to continue.\n"), std::string::npos)
      << run.output;
  EXPECT_TRUE(run.output.ends_with(kSetupFailed)) << run.output;

  const fs::path home = default_home();
  const fs::path release = home / "releases" / release_dir_name();
  EXPECT_EQ(mode_of(home / "releases"), "700");
  EXPECT_EQ(mode_of(release / "tarv"), "755");
  EXPECT_EQ(file_sha256_hex(release / "tarv"), binary_digest());
  EXPECT_EQ(fs::read_symlink(home / "current"), release);
  EXPECT_EQ(fs::read_symlink(default_bin() / "tarv"), home / "current/tarv");
  EXPECT_FALSE(fs::exists(home / "install.lock"));
  std::vector<std::string> releases;
  for (const auto& entry : fs::directory_iterator(home / "releases")) releases.push_back(entry.path().filename());
  EXPECT_EQ(releases, std::vector<std::string>{release_dir_name()});
  struct stat info {};
  ASSERT_EQ(::stat(release.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, terminal_user_id());
}

TEST_F(InstallCommandTest, AnswersAndOptionsChooseBetweenSetupAndItsHint) {
  const fs::path other_home = dir_ / "it's home";
  const fs::path quoted_bin = dir_ / "bin's";
  struct Case {
    std::string name;
    Env extra;
    std::vector<std::string> args;
    std::optional<std::string> answer;
    bool stdin_is_terminal;
    bool setup_runs;
    std::string hint_line;  // the setup hint's last line; "" when setup runs
    std::string path_hint;  // "" when the command directory is on PATH
  };
  const std::string link = fmt::format("'{}/tarv'", default_bin().native());
  const std::string default_path_hint = path_hint(default_bin().native());
  const std::vector<Case> cases = {
      {"answer no", {}, {}, "no\n", true, false, link + " setup", default_path_hint},
      {"answer YES", {}, {}, " YES \n", true, true, "", default_path_hint},
      {"end of input", {}, {}, "\x04", true, true, "", default_path_hint},
      {"--no-setup on a terminal", {}, {"--no-setup"}, {}, true, false, link + " setup", default_path_hint},
      {"input not a terminal", {}, {}, {}, false, false, link + " setup", default_path_hint},
      {"default home named explicitly, bin dir on PATH with a trailing slash",
       {{"TARV_HOME", default_home().native() + "/"}, {"PATH", "/usr/bin:" + default_bin().native() + "//"}},
       {"--no-setup"},
       {},
       true,
       false,
       link + " setup",
       ""},
      {"another home and a quoted bin dir",
       {{"TARV_HOME", other_home.native()}, {"TARV_BIN_DIR", quoted_bin.native()}},
       {"--no-setup"},
       {},
       true,
       false,
       fmt::format("TARV_HOME='{}/it'\"'\"'s home' '{}/bin'\"'\"'s/tarv' setup", dir_.path().native(),
                   dir_.path().native()),
       path_hint(dir_.path().native() + "/bin'\"'\"'s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = base_env();
    for (const auto& [key, value] : c.extra) env[key] = value;
    const InstallRun run = install(env, c.args, c.answer, c.stdin_is_terminal, c.setup_runs);
    const fs::path bin_dir = c.extra.contains("TARV_BIN_DIR") ? quoted_bin : default_bin();
    std::string expected = installed_text(bin_dir) + c.path_hint;
    if (c.answer) expected += "Start Tarv setup now? [Y/n]: ";
    if (c.setup_runs) {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.output.substr(0, expected.size()), expected) << run.output;
      EXPECT_TRUE(run.output.ends_with(kSetupFailed)) << run.output;
    } else {
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.output, expected + setup_hint(c.hint_line));
    }
  }
}

TEST_F(InstallCommandTest, TheSameBuildInstalledAgainKeepsItsLinks) {
  ASSERT_EQ(install(base_env(), {"--no-setup"}).status, 0);
  const auto first = tree_snapshot(user_home_);
  const InstallRun again = install(base_env(), {"--no-setup"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(tree_snapshot(user_home_), first);
}

TEST_F(InstallCommandTest, RefusalsLeaveEveryFileAsItWas) {
  const fs::path home = default_home();
  const fs::path release = home / "releases" / release_dir_name();
  const fs::path bin_link = default_bin() / "tarv";
  const std::string different_installation =
      "A different Tarv installation already exists. Use its tarv update command to upgrade, or its tarv setup "
      "command to continue onboarding. The installer has left it unchanged. A build from source updates it with "
      "scripts/update.";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string message;
    Env extra;
  };
  const std::vector<Case> cases = {
      {"command link is a file", [&] { write_file(bin_link, "mine"); },
       "Refusing to replace non-symlink " + bin_link.native(), {}},
      {"command link leads elsewhere", [&] {
         fs::create_directories(default_bin());
         fs::create_symlink("/usr/bin/env", bin_link);
       },
       "Refusing to replace unrelated executable " + bin_link.native(), {}},
      {"releases is a link to a directory", [&] {
         fs::create_directories(user_home_ / "elsewhere");
         fs::create_symlink(user_home_ / "elsewhere", home / "releases");
       },
       "Refusing non-directory or symlink " + (home / "releases").native(), {}},
      {"release directory holds another executable", [&] { write_file(release / "tarv", "another build"); },
       "Existing Tarv release has unexpected contents", {}},
      {"release directory holds a link", [&] {
         fs::create_directories(release);
         fs::create_symlink(tarv_binary(), release / "tarv");
       },
       "Existing Tarv release has unexpected contents", {}},
      {"another build is installed", [&] {
         write_file(home / "releases/0.3.0-0123456789abcdef/tarv", "older build");
         fs::create_directory_symlink(home / "releases/0.3.0-0123456789abcdef", home / "current");
       },
       different_installation, {}},
      {"current holds no executable", [&] {
         fs::create_directories(home / "releases/empty");
         fs::create_directory_symlink(home / "releases/empty", home / "current");
       },
       different_installation, {}},
      {"install.lock is a directory", [&] { fs::create_directories(home / "install.lock"); },
       "Installation lock is not a regular file", {}},
      {"install.lock.guard is a link", [&] { fs::create_symlink(dir_ / "nowhere", home / "install.lock.guard"); },
       "Installation lock is not a regular file", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user_home_);
    fs::create_directories(home);
    c.prepare();
    const auto before = tree_snapshot(user_home_);
    Env env = base_env();
    for (const auto& [key, value] : c.extra) env[key] = value;
    const InstallRun run = install(env, {"--no-setup"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "Error: " + c.message + "\n");
    auto after = tree_snapshot(user_home_);
    // The lock's guard file is left behind by every run, as the runtime's is.
    const std::string guard = fs::relative(home / "install.lock.guard", user_home_).native();
    if (!before.contains(guard)) after.erase(guard);
    EXPECT_EQ(after, before);
  }
}

// A home that is a link (to a directory on another disk) is installed into
// the directory it leads to; the setup hint names the home as it was spelt.
TEST_F(InstallCommandTest, AHomeThatIsALinkIsInstalledWhereItLeads) {
  fs::create_directories(user_home_ / "real-home");
  fs::create_symlink(user_home_ / "real-home", user_home_ / "linked-home");
  Env env = base_env();
  env["TARV_HOME"] = (user_home_ / "linked-home").native();
  const InstallRun run = install(env, {"--no-setup"});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(fs::is_symlink(user_home_ / "linked-home"));
  EXPECT_TRUE(fs::is_regular_file(user_home_ / "real-home" / "current" / "tarv"));
  EXPECT_NE(run.output.find("  TARV_HOME='" + (user_home_ / "linked-home").native() + "' "), std::string::npos)
      << run.output;
}

TEST_F(InstallCommandTest, RefusesAnInstallationThatIsUnderWay) {
  fs::create_directories(default_home());
  RuntimeLockGuard held = acquire_runtime_lock(default_home() / "install.lock");
  const InstallRun run = install(base_env(), {"--no-setup"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.output.starts_with(fmt::format("Error: {}\n  Cause: ", kRuntimeLockRefusal))) << run.output;
  EXPECT_FALSE(fs::exists(default_home() / "current"));
  EXPECT_FALSE(fs::exists(default_home() / "releases"));
}

TEST_F(InstallCommandTest, ACommandLinkThatCannotBePlacedTakesCurrentBack) {
  // The command directory is a link: found only when the command link is
  // placed, after `current` was switched.
  fs::create_directories(user_home_ / "real-bin");
  fs::create_directory_symlink(user_home_ / "real-bin", user_home_ / "bin");
  Env env = base_env();
  env["TARV_BIN_DIR"] = (user_home_ / "bin").native();
  const InstallRun run = install(env, {"--no-setup"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "Error: Refusing non-directory or symlink " + (user_home_ / "bin").native() + "\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(default_home() / "current")));
  EXPECT_TRUE(fs::is_empty(user_home_ / "real-bin"));
  // The completed release stays for the next attempt.
  EXPECT_TRUE(fs::exists(default_home() / "releases" / release_dir_name() / "tarv"));
}

TEST_F(InstallCommandTest, RefusesRootBeforeTouchingAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TerminalSession session(tarv_binary(), {"install", "--no-setup"}, base_env(), {false, true, dir_.path()});
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_EQ(session.output(), "Error: Run the Tarv installer as your normal user, without sudo\n");
  EXPECT_TRUE(fs::is_empty(user_home_));
}

// Stopped the moment its staging appears, then signalled: a build padded to
// 64 MiB copies long enough to be caught before its release is complete.
TEST_F(InstallCommandTest, AnInterruptedInstallationLeavesNoStagingLockOrLink) {
  const fs::path padded = dir_ / "padded" / "tarv";
  fs::create_directories(padded.parent_path());
  fs::copy_file(tarv_binary(), padded);
  {
    std::ofstream out(padded, std::ios::binary | std::ios::app);
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) out << zeros;
  }
  const fs::path home = default_home();
  const fs::path releases = home / "releases";
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    fs::remove_all(user_home_);
    fs::create_directories(releases);
    give_to_terminal_user(dir_.path());
    EntryTrap trap(releases, ".install-");
    TerminalSession session(padded, {"install", "--no-setup"}, base_env(), {true, true, dir_.path()});
    const fs::path staging = trap.stop_at_entry(session.pid());
    ASSERT_FALSE(staging.empty()) << session.output();
    EXPECT_TRUE(fs::exists(staging));
    ::kill(session.pid(), signal);
    ::kill(session.pid(), SIGCONT);
    EXPECT_EQ(session.wait_exit(), 1);
    EXPECT_EQ(session.output(), "Error: Installation interrupted\n");
    EXPECT_TRUE(fs::is_empty(releases));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home / "current")));
    EXPECT_FALSE(fs::exists(home / "install.lock"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(default_bin() / "tarv")));
  }

  // A staging directory that an installation killed outright left goes with
  // the next one.
  write_file(releases / ".install-Left03" / "tarv", "partial");
  const InstallRun run = install(base_env(), {"--no-setup"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(releases)) entries.push_back(entry.path().filename());
  EXPECT_EQ(entries, std::vector<std::string>{release_dir_name()});
}

// SIGTERM to install while setup runs on the terminal is passed on: setup
// ends with its own message and is not left behind.
TEST_F(InstallCommandTest, ASigtermDuringSetupEndsSetupToo) {
  give_to_terminal_user(dir_.path());
  TerminalSession session(tarv_binary(), {"install"}, base_env(), {true, true, dir_.path()});
  ASSERT_TRUE(session.wait_for_output("[Y/n]: ")) << session.output();
  session.send("\n");
  ASSERT_TRUE(session.wait_for_output("Choose a number or name [both]: ")) << session.output();
  const std::string children = read_file(fmt::format("/proc/{}/task/{}/children", session.pid(), session.pid()));
  const pid_t setup = static_cast<pid_t>(std::stol(children));
  // Sent again until setup listens: one sent before its prompt waits is dropped.
  for (int i = 0; i < 40 && !session.wait_for_output("Setup interrupted", std::chrono::milliseconds(250)); ++i) {
    ::kill(session.pid(), SIGTERM);
  }
  EXPECT_EQ(session.wait_exit(), 1);
  EXPECT_NE(session.output().find("Error: Setup interrupted. Run tarv setup to continue.\n"), std::string::npos)
      << session.output();
  EXPECT_TRUE(session.output().ends_with(kSetupFailed)) << session.output();
  EXPECT_EQ(::kill(setup, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace tarv::test
