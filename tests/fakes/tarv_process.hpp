// Runs the built tarv executable with arguments and environment and captures
// what it writes, with a deadline.
#pragma once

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

// The environment is exactly `env` (nothing is inherited). The process is
// killed and the test fails when it runs past the deadline.
TarvRun run_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace tarv::test
