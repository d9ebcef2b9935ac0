// Runs the built tarv executable (or another program) with arguments and
// environment and captures what it writes, with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarv::test {

struct TarvRun {
  int status = -1;  // exit status; -1 when the process ended by a signal
  std::string out;
  std::string err;
};

// The argument and environment vectors of an exec, built before a fork or
// spawn and kept alive with the strings they point into.
class ExecVectors {
 public:
  ExecVectors(std::string program, std::vector<std::string> args, const std::map<std::string, std::string>& env);
  ExecVectors(const ExecVectors&) = delete;
  ExecVectors& operator=(const ExecVectors&) = delete;
  const char* program() const { return program_.c_str(); }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::string> env_strings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The tarv executable just started, with the reading ends of its output pipes.
struct SpawnedTarv {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;  // the writing end of its standard input (spawn_tarv_with_input_pipe)
};

// Starts the tarv executable with exactly the environment `env`, standard
// input from /dev/null and standard output and error into pipes whose reading
// ends (close-on-exec) go to the caller. Throws when it cannot start.
SpawnedTarv spawn_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

// The same for any program (an absolute path), with `input` as its standard
// input (read from a memory file, so it is never blocked on).
SpawnedTarv spawn_program(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input = {});

// Like spawn_tarv, with a pipe as standard input whose writing end
// (close-on-exec) goes to the caller, for a conversation with the process.
SpawnedTarv spawn_tarv_with_input_pipe(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env);

// The environment is exactly `env` (nothing is inherited). The process is
// killed and the test fails when it runs past the deadline.
TarvRun run_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

TarvRun run_program(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace tarv::test
