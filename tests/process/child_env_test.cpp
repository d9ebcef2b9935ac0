/*
 * Checks which environment a child process gets and how its end is put into words. The first test
 * builds the maps from a controlled parent environment, the second starts `env` to see what really
 * reaches a child, and the third starts nothing: it hands ready-made status values to the
 * formatter.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>

#include "async_support.hpp"
#include "test_support.hpp"
#include "process/child_env.hpp"
#include "process/exit_status.hpp"
#include "process/run_process.hpp"

namespace tarv {
namespace {

TEST(ChildEnv, AllowListAndFixedValues) {
  test::ScopedEnvironment env;
  ::clearenv();
  // These four are present although the parent has no variables at all, so they are set and not
  // copied.
  const ChildEnv fixed{{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_NOSYSTEM", "1"},
                       {"GIT_TERMINAL_PROMPT", "0"},
                       {"NO_COLOR", "1"}};
  EXPECT_EQ(child_base_env(), fixed);

  env.set("PATH", "/usr/bin:/bin");
  env.set("HOME", "");                 // empty: skipped, not copied empty
  env.set("LANG", "C.\xff");           // not UTF-8: skipped
  env.set("USER", " someone ");        // copied unchanged
  env.set("SSL_CERT_FILE", "/etc/ca.pem");
  env.set("NO_COLOR", "0");            // the fixed values win
  env.set("GIT_CONFIG_GLOBAL", "/home/x/.gitconfig");
  env.set("HTTPS_PROXY", "http://proxy");  // on neither list
  env.set("SSH_AUTH_SOCK", "/tmp/agent");
  env.set("GIT_DIR", "/elsewhere");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.set("DBUS_SESSION_BUS_ADDRESS", "");

  // The comparison is exact: HOME, LANG and the names on neither list must be absent, and NO_COLOR
  // stays 1 although the parent says 0.
  ChildEnv expected = fixed;
  expected["PATH"] = "/usr/bin:/bin";
  expected["USER"] = " someone ";
  expected["SSL_CERT_FILE"] = "/etc/ca.pem";
  EXPECT_EQ(child_base_env(), expected);
  expected["XDG_RUNTIME_DIR"] = "/run/user/1000";  // the empty bus address is left out
  EXPECT_EQ(systemctl_user_env(), expected);
}

TEST(ChildEnv, ChildSeesExactlyTheMap) {
  test::ScopedEnvironment env;
  ::clearenv();
  env.set("SECRET_TOKEN", "leak");
  boost::asio::io_context io;
  // No environment given: systemctl_user_env(), here without PATH, so the
  // program is found on the default path and the child has no PATH either.
  RunOptions options;
  options.timeout = std::chrono::seconds(20);
  auto output = test::run_async(io, run_process("env", {}, options));
  // `env` prints its variables in the order it received them, so the order counts too, and an
  // inherited SECRET_TOKEN would add a line.
  EXPECT_EQ(output.stdout, "GIT_CONFIG_GLOBAL=/dev/null\nGIT_CONFIG_NOSYSTEM=1\nGIT_TERMINAL_PROMPT=0\nNO_COLOR=1\n");
}

TEST(ExitStatus, Texts) {
  struct Case {
    ExitStatus status;
    std::string text;
  };
  // Signal 40 is a real-time signal without a fixed name, so its text is the number alone.
  for (const auto& c : {Case{{CLD_EXITED, 0}, "exit status: 0"},
                        Case{{CLD_EXITED, 1}, "exit status: 1"},
                        Case{{CLD_KILLED, SIGKILL}, "signal: 9 (SIGKILL)"},
                        Case{{CLD_DUMPED, SIGSEGV}, "signal: 11 (SIGSEGV) (core dumped)"},
                        Case{{CLD_KILLED, 40}, "signal: 40"},
                        Case{{CLD_STOPPED, SIGSTOP}, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
                        Case{{CLD_CONTINUED, SIGCONT}, "continued (WIFCONTINUED)"}}) {
    EXPECT_EQ(describe_exit_status(c.status), c.text);
  }
  EXPECT_TRUE((ExitStatus{CLD_EXITED, 0}.success()));
  // Death by a signal is no success even with status 0: the code counts as well as the number.
  EXPECT_FALSE((ExitStatus{CLD_KILLED, 0}.success()));
}

}  // namespace
}  // namespace tarv
