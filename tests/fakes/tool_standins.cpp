#include "fakes/tool_standins.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/process_identity.hpp"

namespace tarv::test {

namespace fs = std::filesystem;

namespace {

fs::path rules_file(const fs::path& home, const std::string& tool) {
  return home / ".fake-tools" / (tool + ".json");
}

}  // namespace

ToolStandins::ToolStandins(fs::path home, fs::path bin, std::initializer_list<const char*> tools)
    : home_(std::move(home)), bin_(std::move(bin)) {
  fs::create_directories(home_ / ".fake-tools");
  fs::create_directories(bin_);
  // Throws when the link already exists, so a bin directory can be set up only once, while the
  // directory calls above accept existing ones.
  fs::create_symlink("/usr/bin/python3", bin_ / "python3");
  for (const char* tool : tools) fs::create_symlink(fakes_bin_dir() / tool, bin_ / tool);
}

void ToolStandins::add_rule(const std::string& tool, Json rule) {
  const fs::path file = rules_file(home_, tool);
  Json rules = Json::object({{"rules", Json::array()}});
  // The file is read, extended and rewritten whole, so earlier rules keep their place ahead of the
  // new one.
  if (fs::exists(file)) rules = Json::parse(read_file(file));
  rules["rules"].push_back(std::move(rule));
  write_file(file, rules.dump(2));
}

std::vector<Json> ToolStandins::calls(const std::string& tool) const {
  std::vector<Json> result;
  std::ifstream in(home_ / ".fake-tools" / "calls.jsonl");
  std::string line;
  // Before any run the file is missing, the stream fails to open and the result is empty.
  while (std::getline(in, line)) {
    Json call = Json::parse(line);
    if (tool.empty() || call["tool"] == tool) result.push_back(std::move(call));
  }
  return result;
}

std::vector<std::vector<std::string>> ToolStandins::call_args(const std::string& tool) const {
  std::vector<std::vector<std::string>> result;
  for (const Json& call : calls(tool)) result.push_back(call["args"].get<std::vector<std::string>>());
  return result;
}

void ToolStandins::run_user_unit(const std::string& unit) {
  for (const char* action : {"start", "stop", "restart"}) {
    add_rule("systemctl", Json{{"args", {"--user", action, unit}}, {"unit", action}});
  }
  // Enabling with --now also starts the unit, so it maps to the same "start" action as the plain
  // command.
  add_rule("systemctl", Json{{"args", {"--user", "enable", "--now", unit}}, {"unit", "start"}});
  add_rule("systemctl",
           Json{{"args", {"--user", "show", unit, "--property=MainPID", "--value"}}, {"unit", "main-pid"}});
}

void ToolStandins::set_unit_env(const Json& variables) {
  // Replaces the variables of an earlier call rather than adding to them.
  write_file(home_ / ".fake-tools" / "unit-env.json", variables.dump());
}

std::vector<pid_t> ToolStandins::launched_pids() const {
  std::vector<pid_t> pids;
  std::ifstream in(home_ / ".fake-tools" / "launched.jsonl");
  std::string line;
  while (std::getline(in, line)) pids.push_back(Json::parse(line)["pid"].get<pid_t>());
  return pids;
}

std::string ToolStandins::unit_output(const std::string& unit) const {
  std::ifstream in(home_ / ".fake-tools" / (unit + ".log"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

LaunchedUnits::LaunchedUnits(const ToolStandins& tools) : tools_(tools) {
  // Orphaned descendants are reparented to the nearest subreaper instead of init, which is what
  // lets waitpid work on them here.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ADD_FAILURE() << "cannot become a subreaper";
}

LaunchedUnits::~LaunchedUnits() {
  std::ifstream in(tools_.home() / ".fake-tools" / "launched.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    const Json launched = Json::parse(line);
    const pid_t pid = launched["pid"].get<pid_t>();
    // With WNOHANG, 0 means a child that still runs, the pid means it has just been reaped, and -1
    // with ECHILD means it is no child of ours.
    const int reaped = ::waitpid(pid, nullptr, WNOHANG);
    if (reaped == 0) {
      // Adopted and still running: its own session and group, so the group
      // holds nothing else.
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    } else if (reaped < 0 && errno == ECHILD && launched["start"].is_number()) {
      // Not adopted (or reaped before): kill it only while the id still names it.
      const auto start = process_start_time(static_cast<std::uint32_t>(pid));
      if (start && *start == std::to_string(launched["start"].get<long long>())) ::kill(-pid, SIGKILL);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

int LaunchedUnits::wait_exit(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (true) {
    const int reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) break;
    // A second call for the same pid ends here, since the first one already reaped it. An
    // interrupted wait is simply retried.
    if (reaped < 0 && errno != EINTR) {
      ADD_FAILURE() << "launched process " << pid << " is not a child of this process";
      return -1;
    }
    // Checked after the poll, so even a zero deadline notices a process that has already ended.
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "launched process " << pid << " still runs";
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exit statuses lie between 0 and 255, so -1 cannot be mistaken for one.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change below, which may invalidate the pointer from getenv. A variable set
  // to an empty string counts as set and is restored as such.
  if (const char* old = std::getenv(name)) previous_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace tarv::test
