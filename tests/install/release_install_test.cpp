// Staging, activation and their undoing, on real directories in-process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/install_command.hpp"
#include "install/release_files.hpp"
#include "install/release_install.hpp"
#include "install/release_links.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/staging.hpp"

namespace tarv::test {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ReleaseInstallTest : public ::testing::Test {
 protected:
  ReleaseInstallTest() : home_(dir_ / "home"), bin_(dir_ / "bin") {
    write_file(dir_ / "build-a", "build A");
    write_file(dir_ / "build-b", "build B");
  }
  fs::path release_of(const std::string& version, const std::string& content) const {
    return home_ / "releases" / (version + "-" + sha256_hex(content).substr(0, 16));
  }

  TempDir dir_;
  fs::path home_;
  fs::path bin_;
};

TEST_F(ReleaseInstallTest, ActivationSwitchesCurrentAndItsRollbackGoesBack) {
  const fs::path a = stage_release(home_, dir_ / "build-a", "0.3.1");
  EXPECT_EQ(a, release_of("0.3.1", "build A") / "tarv");
  EXPECT_EQ(stage_release(home_, dir_ / "build-a", "0.3.1"), a);  // the same build is reused
  const fs::path b = stage_release(home_, dir_ / "build-b", "0.4.0");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(home_ / "releases")) ++entries;
  EXPECT_EQ(entries, 2u);  // no staging directory left

  const LinkChange first = activate_release(home_, a);
  EXPECT_FALSE(first.previous_target);
  const LinkChange second = activate_release(home_, b);
  EXPECT_EQ(second.previous_target, a.parent_path());
  EXPECT_EQ(fs::read_symlink(home_ / "current"), b.parent_path());

  rollback_activation(second);
  EXPECT_EQ(fs::read_symlink(home_ / "current"), a.parent_path());
  // Moved on meanwhile: the undo refuses and leaves it.
  EXPECT_EQ(error_message_of([&] { rollback_activation(second); }), "Tarv installation changed again; refusing rollback");
  EXPECT_EQ(fs::read_symlink(home_ / "current"), a.parent_path());
  rollback_activation(first);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "current")));
}

// A link staged by a run killed before its rename goes with the next switch
// in that directory; the staging of a run still in progress stays.
TEST_F(ReleaseInstallTest, ALeftoverStagedLinkGoesButALiveRunsStays) {
  fs::create_directories(home_ / ".tarv-link-Left01");
  fs::create_symlink("releases/old", home_ / ".tarv-link-Left01" / "link");
  const StagingDirectory live(home_, ".tarv-link-");
  replace_link_atomically(home_ / "current", "releases/new");
  EXPECT_EQ(fs::read_symlink(home_ / "current"), "releases/new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / ".tarv-link-Left01")));
  EXPECT_TRUE(fs::is_directory(live.path()));
}

TEST_F(ReleaseInstallTest, CommandLinkRollbackLeavesWhatTheUserChanged) {
  fs::create_directories(bin_);
  const fs::path link = bin_ / "tarv";
  const fs::path ours = home_ / "current/tarv";
  const LinkChange fresh{link, ours, std::nullopt};
  const LinkChange replaced{link, ours, fs::path("/old/tarv")};

  rollback_command_link(fresh);  // removed by the user: nothing to do
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  fs::create_symlink("/usr/bin/env", link);
  rollback_command_link(fresh);  // pointed elsewhere: left alone
  EXPECT_EQ(fs::read_symlink(link), "/usr/bin/env");

  fs::remove(link);
  fs::create_symlink(ours, link);
  rollback_command_link(replaced);
  EXPECT_EQ(fs::read_symlink(link), "/old/tarv");

  fs::remove(link);
  fs::create_symlink(ours, link);
  rollback_command_link(fresh);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(ReleaseInstallTest, StagingRefusesEmptyAndOversizedExecutables) {
  write_file(dir_ / "empty", "");
  {
    const int fd = ::open((dir_ / "huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kReleaseExecutableLimit + 1)), 0);
    ::close(fd);
  }
  const std::string refusal = "Tarv executable must be a nonempty regular file within the release size limit";
  EXPECT_EQ(error_message_of([&] { stage_release(home_, dir_ / "empty", "0.3.1"); }), refusal);
  EXPECT_EQ(error_message_of([&] { stage_release(home_, dir_ / "huge", "0.3.1"); }), refusal);
  EXPECT_EQ(error_message_of([&] { stage_release(home_, dir_.path(), "0.3.1"); }), refusal);
  EXPECT_EQ(error_message_of([&] { stage_release(home_, dir_ / "build-a", "0.3"); }),
            "Invalid stable Tarv release version: 0.3");
  EXPECT_FALSE(fs::exists(home_ / "releases"));
}

TEST_F(ReleaseInstallTest, ACommandLinkReachingCurrentRelativelyIsReplaced) {
  EXPECT_EQ(install_release(home_, dir_ / "build-a", "0.3.1", bin_), home_ / "current/tarv");
  fs::remove(bin_ / "tarv");
  fs::create_symlink("../home/./current/tarv", bin_ / "tarv");
  EXPECT_EQ(install_release(home_, dir_ / "build-a", "0.3.1", bin_), home_ / "current/tarv");
  EXPECT_EQ(fs::read_symlink(bin_ / "tarv"), home_ / "current/tarv");
  EXPECT_EQ(fs::read_symlink(home_ / "current"), release_of("0.3.1", "build A"));
}

// Installed through a link above the home (HOME on a linked disk), then again
// by the home's real path, as tarv now uses it: the same installation.
TEST_F(ReleaseInstallTest, ACommandLinkThroughALinkToTheHomeIsReplaced) {
  fs::create_directory_symlink(dir_.path(), dir_ / "above");
  const fs::path linked = dir_ / "above" / "home";
  EXPECT_EQ(install_release(linked, dir_ / "build-a", "0.3.1", bin_), linked / "current/tarv");
  const fs::path real = fs::canonical(home_);
  EXPECT_EQ(install_release(real, dir_ / "build-a", "0.3.1", bin_), real / "current/tarv");
  EXPECT_EQ(fs::read_symlink(bin_ / "tarv"), real / "current/tarv");
}

TEST(CommandDirectoryTest, ComesFromTarvBinDirElseHome) {
  ScopedEnv home("HOME", "/home/op");
  {
    ScopedEnv bin("TARV_BIN_DIR", "/opt/./tools/../bin");
    EXPECT_EQ(cli_bin_dir(), "/opt/bin");
  }
  {
    ScopedEnv bin("TARV_BIN_DIR", "");
    EXPECT_EQ(cli_bin_dir(), "/home/op/.local/bin");
  }
  ScopedEnv bin("TARV_BIN_DIR", nullptr);
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(error_message_of([] { cli_bin_dir(); }), "HOME is not set");
}

TEST(ShellQuotingTest, QuotesForPastingIntoAShell) {
  EXPECT_EQ(escape_single_quotes("/opt/it's/bin"), "/opt/it'\"'\"'s/bin");
  EXPECT_EQ(shell_quote_path("/home/op/it's \xff/tarv"), "'/home/op/it'\"'\"'s \xEF\xBF\xBD/tarv'");
  EXPECT_EQ(error_message_of([] { absolute_path(""); }), "cannot make an empty path absolute");
}

}  // namespace
}  // namespace tarv::test
