// A program run in a pseudo-terminal of its own, as an operator would run it:
// a new session whose controlling terminal is the pty, and, when the test runs
// as root, the unprivileged user 65534 (nobody), for commands that refuse
// root. Echo and output translation are off, so what the test reads is
// exactly what the program wrote.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::test {

inline constexpr uid_t kUnprivilegedId = 65534;

struct TerminalOptions {
  bool unprivileged = true;       // as 65534 (user and group) when the test runs as root
  bool stdin_is_terminal = true;  // false: standard input from /dev/null, output still the pty
  std::optional<std::filesystem::path> cwd;
};

class TerminalSession {
 public:
  // Starts program with exactly the environment env. Throws when it cannot.
  TerminalSession(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, TerminalOptions options = {});
  // Kills the program (SIGKILL to its session's group) if it still runs, and reaps it.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Types text at the terminal ("\x04" at the start of a line is end of input).
  void send(std::string_view text);
  // Reads output until it contains text; false at the deadline.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Waits for the exit, reading output meanwhile and to its end; the exit
  // status, -1 for a signal. The program is killed at the deadline and the
  // result is -2.
  int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  bool read_some(int timeout_ms);

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

// The user id programs of TerminalSession run as: 65534 under root, else the
// test's own.
uid_t terminal_user_id();

// Hands the directory tree to terminal_user_id() (a no-op when not root), so
// that the unprivileged program may write there.
void give_to_terminal_user(const std::filesystem::path& path);

}  // namespace tarv::test
