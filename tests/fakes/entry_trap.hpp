// Catches a process in the act: it is stopped (SIGSTOP) the moment it creates
// an entry with a given prefix in a directory, so that a step too quick to
// catch by polling can be interrupted while its staging exists.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tarv::test {

class EntryTrap {
 public:
  // Watches dir (which must exist) from now on; make it before the process.
  EntryTrap(const std::filesystem::path& dir, std::string prefix);
  ~EntryTrap();
  EntryTrap(const EntryTrap&) = delete;
  EntryTrap& operator=(const EntryTrap&) = delete;

  // Waits for the first new entry with the prefix and stops pid at once;
  // gives the entry's path, or an empty path at the deadline.
  std::filesystem::path stop_at_entry(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(30));

 private:
  std::filesystem::path dir_;
  std::string prefix_;
  int fd_ = -1;
};

}  // namespace tarv::test
