// Steering of the stand-ins for outside tools (tests/fakes/bin): a bin
// directory that holds only the chosen stand-ins (and python3, which they run
// on), their rules under HOME/.fake-tools, and the record of their runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tarv::test {

class ToolStandins {
 public:
  // home: the HOME the program under test runs with; bin: a fresh directory
  // that receives links to the named stand-ins.
  ToolStandins(std::filesystem::path home, std::filesystem::path bin,
               std::initializer_list<const char*> tools = {"systemctl", "journalctl", "loginctl", "gh"});

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }
  // A PATH that finds the stand-ins and nothing else of the machine's tools.
  std::string path_value() const { return bin_.string(); }

  // Appends a rule (see tests/fakes/bin/standin.py) to the tool's rule list.
  void add_rule(const std::string& tool, Json rule);
  // Every run so far, in order, optionally only those of one tool; each is
  // {"tool", "args", "env", "pid", "pgid", "parent_pgid"}.
  std::vector<Json> calls(const std::string& tool = "") const;
  // Just the argument lists of the tool's runs.
  std::vector<std::vector<std::string>> call_args(const std::string& tool) const;

  // Makes systemctl run the user unit for real: `--user start|stop|restart
  // UNIT` and `--user enable --now UNIT` act on the ExecStart of
  // HOME/.config/systemd/user/UNIT, and `--user show UNIT --property=MainPID
  // --value` names its live main process.
  void run_user_unit(const std::string& unit);
  // Variables laid over the environment of every unit launched from now on
  // (what the test's servers need: origins, SSL_CERT_FILE).
  void set_unit_env(const Json& variables);
  // Every process systemctl launched so far, in order.
  std::vector<pid_t> launched_pids() const;
  // What the unit's launched processes wrote so far (its journal); "" before any.
  std::string unit_output(const std::string& unit) const;

 private:
  std::filesystem::path home_;
  std::filesystem::path bin_;
};

// What the systemctl stand-in launches is orphaned when the stand-in exits.
// While this object lives, this process is the subreaper that adopts it; when
// it dies, whatever was launched and still runs is killed, and every adopted
// one is reaped.
class LaunchedUnits {
 public:
  explicit LaunchedUnits(const ToolStandins& tools);
  ~LaunchedUnits();
  LaunchedUnits(const LaunchedUnits&) = delete;
  LaunchedUnits& operator=(const LaunchedUnits&) = delete;

  // Reaps the launched process and returns its exit status (-1 when a signal
  // ended it); fails the test, kills it and returns -1 when it is still
  // running at the deadline.
  int wait_exit(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(10));

 private:
  const ToolStandins& tools_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tarv::test
