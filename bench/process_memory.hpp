// Memory figures of a running process, from /proc, for the benchmarks.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tarv::bench {

// A "Vm…:" line of /proc/PID/status in kB ("VmHWM:" is the peak resident
// memory, "VmRSS:" the current one); -1 when unknown.
inline long process_memory_kb(pid_t pid, const std::string& field = "VmHWM:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace tarv::bench
