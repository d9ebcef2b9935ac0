/*
 * Gives tests a temporary directory, a restorable environment, whole-file access, a free port and
 * a view of the processes in Linux's /proc. The process queries share one scan: group_runs() and
 * processes_naming() take a fresh snapshot per call, while running_descendants() works on the one
 * its caller passes in.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "util/error.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "tarv-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable copy of the pattern.
  std::string pattern = base.string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code a failed removal is dropped; the throwing overload would end the program
  // from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnvironment::ScopedEnvironment() {
  for (char** entry = environ; *entry != nullptr; ++entry) saved_.emplace_back(*entry);
}

ScopedEnvironment::~ScopedEnvironment() {
  ::clearenv();
  // The environment is empty by now, so variables the test added are gone. Splitting at the first
  // '=' keeps later ones in the value: "A=b=c" restores A as "b=c".
  for (const auto& entry : saved_) {
    const auto equals = entry.find('=');
    ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

void ScopedEnvironment::set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void ScopedEnvironment::unset(const char* name) { ::unsetenv(name); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An exception that is not an Error passes through to the caller.
std::string error_message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

std::map<pid_t, ProcessEntry> scan_processes() {
  std::map<pid_t, ProcessEntry> all;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories are named by digits alone; this skips entries such as "self" and
    // "meminfo".
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A stat line is a few dozen numbers.
    const std::optional<std::string> stat = read_process_file(static_cast<std::uint32_t>(pid), "stat", 64 * 1024);
    if (!stat) continue;  // ended meanwhile
    const std::optional<std::string> start = start_field_of_stat(*stat);
    if (!start) continue;
    // state ppid pgrp, after the command name's last ")"
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string state;
    ProcessEntry seen;
    // From "S 1 7 ..." this takes state S, parent 1 and group 7; a line without these fields is
    // skipped.
    if (!(fields >> state >> seen.ppid >> seen.group)) continue;
    seen.start = *start;
    seen.zombie = state == "Z";
    all.emplace(pid, std::move(seen));
  }
  return all;
}

std::string process_command_line(pid_t pid) {
  std::string text = read_process_file(static_cast<std::uint32_t>(pid), "cmdline", 1024 * 1024).value_or("");
  // Each argument ends in a NUL, so the last one leaves a trailing blank too.
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& [pid, seen] : scan_processes()) {
    // The command line is read after the scan, so a process that ended in between gives "" and
    // matches only an empty text.
    if (process_command_line(pid).find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

bool group_runs(pid_t group) {
  for (const auto& [pid, seen] : scan_processes()) {
    if (seen.group == group && !seen.zombie) return true;
  }
  return false;
}

std::map<pid_t, ProcessEntry> running_descendants(pid_t root, const std::map<pid_t, ProcessEntry>& all) {
  std::map<pid_t, ProcessEntry> found;
  std::set<pid_t> parents{root};
  // Passes repeat until one adds nothing, because a child can have a lower pid than its parent.
  // With root 10, 20 under 10 and 5 under 20, the first pass finds 20, the second 5, and the third
  // ends the loop.
  for (bool more = true; more;) {
    more = false;
    for (const auto& [pid, seen] : all) {
      if (parents.contains(seen.ppid) && !parents.contains(pid)) {
        parents.insert(pid);
        // A zombie is left out of the result but stays in parents, so its children are still
        // followed.
        if (!seen.zombie) found[pid] = seen;
        more = true;
      }
    }
  }
  return found;
}

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from the initialization, which lets the kernel choose one at bind;
  // getsockname then reads it back.
  socklen_t length = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

}  // namespace tarv::test
