// Helpers of the process tests: shell runs and checks on process ids.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "process/child_env.hpp"
#include "process/run_process.hpp"

namespace tarv::test {

// Options for `sh -c`: the base environment, a deadline that keeps a broken
// test bounded, a short grace.
inline RunOptions sh_options() {
  RunOptions options;
  options.env = child_base_env();
  options.timeout = std::chrono::seconds(20);
  options.kill_grace = std::chrono::milliseconds(300);
  return options;
}

// True when the process no longer runs (gone, or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarv::test
