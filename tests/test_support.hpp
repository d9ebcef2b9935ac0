// Helpers shared by the tests: temporary directories and paths of the build.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace tarv::test {

// A fresh private directory removed (recursively) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Saves the program's own environment and puts it back when the object dies,
// so a test may set, unset or clear variables.
class ScopedEnvironment {
 public:
  ScopedEnvironment();
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  void set(const char* name, const std::string& value);
  void unset(const char* name);

 private:
  std::vector<std::string> saved_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The message of the tarv::Error that fn throws, or "no error".
std::string error_message_of(const std::function<void()>& fn);

// A port on 127.0.0.1 that was free a moment ago (the system's choice), for
// programs that take their port from a configuration.
std::uint16_t free_loopback_port();

// The messages of the error fn throws and of its causes, outermost first;
// {"no failure"} when it returns.
template <class Fn>
std::vector<std::string> failure_chain(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return {"no failure"};
}

// A process as one scan of /proc saw it.
struct ProcessEntry {
  pid_t ppid = 0;
  pid_t group = 0;
  std::string start;  // its start field, which tells it from a later process with the same id
  bool zombie = false;
};

// Every process /proc lists now, by id. A process that ends while the scan
// reads it is left out, never a failure.
std::map<pid_t, ProcessEntry> scan_processes();
// The command line of a process, its arguments joined by blanks; empty once
// it has ended.
std::string process_command_line(pid_t pid);
// The processes whose command line holds `text`.
std::vector<pid_t> processes_naming(const std::string& text);
// Whether a process of the group still runs (a zombie has ended; a
// container's first process may never reap it).
bool group_runs(pid_t group);
// The running descendants of `root` in `all`, found by their parent links.
std::map<pid_t, ProcessEntry> running_descendants(pid_t root, const std::map<pid_t, ProcessEntry>& all);

// The built tarv executable and the directory of stand-in programs.
inline std::filesystem::path tarv_binary() { return TARV_BINARY; }
// The same program one release later (0.3.2), for updates between real builds.
inline std::filesystem::path next_tarv_binary() { return TARV_NEXT_BUILD; }
inline std::filesystem::path fakes_bin_dir() { return TARV_FAKES_BIN; }

}  // namespace tarv::test
