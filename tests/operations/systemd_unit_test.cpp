/*
 * Checks how a home directory becomes a systemd user unit: the unit's name, the quoted values in
 * its text, and the hint added when the user bus can't be reached. The string cases compare exact
 * text and run nothing. The last test joins the parts: it writes a unit under the name made from
 * its home and hands it to systemd-analyze, which must be on the PATH.
 */
#include "operations/systemd_unit.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "operations/tool_command.hpp"
#include "test_support.hpp"
#include "util/ids.hpp"

namespace tarv {
namespace {

namespace fs = std::filesystem;

TEST(ServiceUnitName, HashesTheNormalisedAbsoluteHome) {
  const std::string expected =
      "tarv-" + sha256_hex("/home/op/.local/share/tarv").substr(0, 16) + ".service";
  EXPECT_EQ(service_unit_name("/home/op/.local/share/tarv"), expected);
  // A "." part, a trailing slash, "x/..", a doubled slash and a ".." above the root all reduce to
  // the same path, so one home can't end up with two units.
  for (const char* spelling : {"/home/op/./.local/share/tarv/", "/home/op/x/../.local//share/tarv",
                               "/../home/op/.local/share/tarv"}) {
    EXPECT_EQ(service_unit_name(spelling), expected) << spelling;
  }
  EXPECT_EQ(service_unit_name("rel/home"), service_unit_name(fs::current_path() / "rel/home"));
  EXPECT_NE(service_unit_name("/home/a"), service_unit_name("/home/b"));
}

// Backslashes must be doubled before quotes are escaped. The two characters \" become \\\" (four);
// in the other order the backslash added for the quote would be doubled too, giving five. "%" is
// doubled because systemd expands specifiers, while "$" stays as it is.
TEST(QuoteSystemdValue, EscapesInOrderWithoutDoublingAddedEscapes) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"/plain/path", "\"/plain/path\""},
      {"a$b", "\"a$b\""},
      {"50%", "\"50%%\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\\\"", "\"\\\\\\\"\""},
      {"line\nfeed\rreturn", "\"line\\nfeed\\rreturn\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_systemd_value(c.value), c.quoted) << c.value;
}

// The phrase may follow other lines, but a "bus" on an earlier line than "Failed to connect to"
// doesn't count.
TEST(UserManagerHint, FollowsOnlyAnUnreachableBus) {
  const struct {
    const char* stderr_text;
    bool unreachable;
  } cases[] = {
      {"Failed to connect to bus: No medium found\n", true},
      {"Failed to connect to bus: No such file or directory\n", true},
      {"Failed to connect to user scope bus via local transport: Permission denied\n", true},
      {"Warning: something\nFailed to connect to bus: $DBUS_SESSION_BUS_ADDRESS and $XDG_RUNTIME_DIR not defined\n", true},
      {"Failed to start tarv-0123.service: Unit tarv-0123.service not found.\n", false},
      {"bus\nFailed to connect to the service\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_unreachable_user_manager(c.stderr_text), c.unreachable) << c.stderr_text;
  // The hint starts on its own line: a newline is added after "a" but not after "a\n".
  EXPECT_EQ(with_user_manager_hint("a"), "a\n" + std::string(kUserManagerHint));
  EXPECT_EQ(with_user_manager_hint("a\n"), "a\n" + std::string(kUserManagerHint));
}

TEST(ServiceUnitText, HasTheEighteenLines) {
  const std::string text =
      service_unit_text("/h/tarv", "/h/tarv/current/tarv", "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Tarv PR review service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/h/tarv/current/tarv\" run\n"
            "Environment=\"TARV_HOME=/h/tarv\"\n"
            "Environment=\"PATH=/h/tarv/current:/usr/local/bin:/usr/bin:/bin\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=45\n"
            "UMask=0077\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(ServiceUnitText, QuotesEveryPathValue) {
  // Both paths are normalised before quoting, and the executable's directory, not the home, leads
  // PATH.
  const std::string text = service_unit_text("/h/a$b%c/./", "/h/a$b%c/current/../current/tarv", "/bin");
  EXPECT_NE(text.find("ExecStart=\"/h/a$b%%c/current/tarv\" run\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"TARV_HOME=/h/a$b%%c\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Environment=\"PATH=/h/a$b%%c/current:/bin\"\n"), std::string::npos) << text;
}

// systemd itself must accept the text and find the executable it names, also
// for homes whose path holds a blank, "%" or "$" (systemd refuses a quote or
// a backslash in an executable name whatever the quoting).
TEST(ServiceUnitText, PassesSystemdVerification) {
  test::TempDir dir;
  for (const std::string home_name : {"plain", "with blank", "fifty%", "dollar$HOME", "blank % and $ together"}) {
    const fs::path home = dir.path() / home_name;
    const fs::path executable = home / "current" / "tarv";
    // The verification looks for the file named by ExecStart, so it has to exist and be
    // executable.
    test::write_file(executable, "#!/bin/sh\nexit 0\n");
    fs::permissions(executable, fs::perms::owner_all);
    const fs::path unit = dir.path() / service_unit_name(home);
    test::write_file(unit, service_unit_text(home, executable, "/usr/bin:/bin"));
    // popen reads standard output alone, so the complaints on standard error are merged into it.
    const std::string command = "systemd-analyze verify '" + unit.string() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << home_name << ": " << output;
    // Warnings can come with exit status 0; requiring empty output makes them fail too.
    EXPECT_EQ(output, "") << home_name;
  }
}

}  // namespace
}  // namespace tarv
