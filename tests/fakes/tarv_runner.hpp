// Runs the built tarv executable as an operator would, with an exact
// environment, and collects its exit status and output (bounded in time).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarv::test {

struct TarvRun {
  int exit_status = -1;  // -1 when it died of a signal or was killed
  std::string out;
  std::string err;
};

// The child gets exactly `env` and /dev/null as standard input; it is killed
// after `limit`, which fails the calling test.
TarvRun run_tarv(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace tarv::test
