// Installation of the service's user unit: the file, then systemd's reload,
// lingering and enabling, through the stand-ins.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async_support.hpp"
#include "fakes/tool_standins.hpp"
#include "operations/systemd_unit.hpp"
#include "operations/tool_command.hpp"
#include "test_support.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/ids.hpp"

namespace tarv {
namespace {

using Calls = std::vector<std::vector<std::string>>;

// Runs the installer in the test process, with HOME and PATH pointing into a temporary directory,
// so that the unit file and the recorded calls can be compared. The home's name contains a space,
// which the generated unit has to cope with.
class ServiceUnitInstall : public ::testing::Test {
 protected:
  ServiceUnitInstall() : tools(dir.path() / "user", dir.path() / "bin", {"systemctl", "loginctl", "sudo"}) {
    std::filesystem::create_symlink("/usr/bin/id", tools.bin() / "id");
    // By default lingering is reported as off, which sends the installation down the path that
    // turns it on.
    tools.add_rule("loginctl", Json{{"prefix", {"show-user"}}, {"stdout", "no\n"}});
  }

  void install() { test::run_async(io, install_service_unit(home)); }

  test::TempDir dir;
  std::filesystem::path home = dir.path() / "tarv home";
  test::ToolStandins tools;
  test::ScopedEnv user_home{"HOME", (dir.path() / "user").string()};
  test::ScopedEnv path{"PATH", tools.path_value()};
  boost::asio::io_context io;
  const std::string unit = service_unit_name(home);
};

TEST_F(ServiceUnitInstall, WritesTheUnitThenEnablesItWithLingering) {
  install();
  const auto file = dir.path() / "user" / ".config" / "systemd" / "user" / unit;
  EXPECT_EQ(test::read_file(file), service_unit_text(home, home / "current" / "tarv", tools.path_value()));
  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The account depends on who runs the tests, so it is taken from the recorded query. The later
  // enable-linger call must name the same one.
  const std::string account = calls[1]["args"][1];
  EXPECT_FALSE(account.empty());
  // systemd has to read the new unit file before it can enable it, so the reload comes first and
  // the enabling last.
  EXPECT_EQ(calls[0]["args"], Json({"--user", "daemon-reload"}));
  EXPECT_EQ(calls[1]["args"], Json({"show-user", account, "--property=Linger", "--value"}));
  EXPECT_EQ(calls[2]["args"], Json({"enable-linger", account}));
  EXPECT_EQ(calls[3]["args"], Json({"--user", "enable", "--now", unit}));
  // Captured runs lead a group of their own; attached ones share the caller's.
  EXPECT_NE(calls[0]["pgid"], calls[0]["parent_pgid"]);
  EXPECT_EQ(calls[2]["pgid"], calls[2]["parent_pgid"]);
  EXPECT_EQ(calls[3]["pgid"], calls[3]["parent_pgid"]);
}

// A home reached through a link is worked in by its real path, but its unit
// keeps the name and TARV_HOME of the spelling, as units installed before
// were: the operator's commands and systemd keep finding it.
TEST_F(ServiceUnitInstall, AHomeSpeltThroughALinkKeepsTheUnitOfItsSpelling) {
  // The directory must exist for the link to be resolved and for canonical below, which fails on a
  // missing path.
  std::filesystem::create_directories(home);
  const std::filesystem::path link = dir.path() / "link to home";
  std::filesystem::create_directory_symlink(home, link);
  // Has to be set before home_dir() is called, and stays set during the installation, where the
  // spelling is still needed although only the real path is passed in.
  test::ScopedEnv spelt{"TARV_HOME", link.string()};
  const std::filesystem::path real = home_dir();
  ASSERT_EQ(real, std::filesystem::canonical(home));
  test::run_async(io, install_service_unit(real));
  // The name uses the first 16 hex digits of the hash of the path as spelt. Hashing the real path
  // would give a different unit.
  const std::string name = "tarv-" + sha256_hex(link.native()).substr(0, 16) + ".service";
  EXPECT_EQ(service_unit_name(real), name);
  const std::string text = test::read_file(dir.path() / "user" / ".config" / "systemd" / "user" / name);
  EXPECT_NE(text.find("ExecStart=\"" + (link / "current" / "tarv").native() + "\" run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"TARV_HOME=" + link.native() + "\"\n"), std::string::npos) << text;
}

TEST_F(ServiceUnitInstall, LingeringAlreadyOnIsLeftAlone) {
  // Removes the "no" from the constructor, which would otherwise still be there to answer the
  // query.
  std::filesystem::remove(dir.path() / "user" / ".fake-tools" / "loginctl.json");
  tools.add_rule("loginctl", Json{{"prefix", {"show-user"}}, {"stdout", "yes\n"}});
  install();
  // The query alone: neither an enable-linger call nor, by the same token, a reason to turn to
  // sudo.
  EXPECT_EQ(tools.call_args("loginctl").size(), 1u);
  EXPECT_EQ(tools.call_args("systemctl").size(), 2u);
}

TEST_F(ServiceUnitInstall, RefusedLingeringIsRetriedUnderSudo) {
  tools.add_rule("loginctl", Json{{"prefix", {"enable-linger"}}, {"exit", 1}, {"stderr", "Access denied\n"}});
  install();
  const Calls sudo = tools.call_args("sudo");
  // Only the refused command is repeated under sudo, and its success lets the installation go on.
  ASSERT_EQ(sudo.size(), 1u);
  EXPECT_EQ(sudo[0][0], "loginctl");
  EXPECT_EQ(sudo[0][1], "enable-linger");

  // Now the second attempt fails as well. The error must come out of install() and not be passed
  // over.
  tools.add_rule("sudo", Json{{"exit", 1}});
  try {
    install();
    ADD_FAILURE() << "installed without lingering";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.message()).rfind("sudo exited", 0), 0u) << e.message();
  }
  // Two calls from the first installation, the reload and the enabling, plus only the reload from
  // the second.
  EXPECT_EQ(tools.call_args("systemctl").size(), 3u);  // no enable after the failure
}

TEST(ServiceAction, RefusesOtherVerbsWithoutRunningSystemctl) {
  boost::asio::io_context io;
  // Verbs are matched exactly: "Start" with a capital and the empty string are refused just like
  // real systemctl verbs that are not offered here.
  for (const char* action : {"enable", "Start", "reload", ""}) {
    try {
      test::run_async(io, systemctl_user_action("/home", action));
      ADD_FAILURE() << action;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Invalid service action");
    }
  }
}

}  // namespace
}  // namespace tarv
