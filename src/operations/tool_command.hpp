// The one road to outside programs (systemctl, loginctl, id, gh, …), the
// start, stop and restart of the service's unit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/run_process.hpp"
#include "util/error.hpp"

namespace tarv {

// Runs the program with exactly the child environment of systemd tools.
// Captured: own process group, piped streams, 120 s limit, standard output
// returned. Attached: the terminal's streams and process group, no limit,
// returns "" (an attached `systemctl --user` still shows its standard error
// and keeps it for the failure). A non-zero exit is always a failure.
boost::asio::awaitable<std::string> run_tool_command(std::string program, std::vector<std::string> args,
                                                     bool attached);

// The next step when systemd's user manager cannot be reached (containers,
// WSL, ssh sessions without lingering): one line added to a failure whose
// standard error names the bus. `systemctl --user` runs get it here.
extern const char* const kUserManagerHint;
bool names_unreachable_user_manager(std::string_view tool_stderr);
std::string with_user_manager_hint(std::string message);

// The failure of a `systemctl --user` run: without its standard error when the
// terminal already showed it (shown), followed by kUserManagerHint when that
// names the bus, or by kSilentSystemctlHint when systemctl said nothing.
extern const char* const kSilentSystemctlHint;
std::string systemctl_failure_text(const ProcessExitError& failure, bool shown);

// The failure of a `systemctl --user` run that found no user manager.
class UserManagerUnreachableError : public Error {
 public:
  using Error::Error;
};

// Whether `systemctl --user` finds no user manager to talk to (its bus
// error), or cannot run at all: where Tarv can only run as `tarv run`.
// Asks systemd (is-active of the unit, captured); meant for failure paths.
boost::asio::awaitable<bool> user_manager_unreachable(const std::filesystem::path& home);
// The line added where a message says "Run tarv start" and no user manager
// is reachable, and its form for a setting that a restart applies.
extern const char* const kForegroundRunHint;
extern const char* const kForegroundRestartHint;
// Doctor's persistent-startup advice where no user manager is reachable.
extern const char* const kNoSystemdStartupHint;

// `systemctl --user ACTION UNIT`, attached; ACTION must be "start", "stop",
// "status" or "restart", else "Invalid service action" and nothing runs.
boost::asio::awaitable<void> systemctl_user_action(const std::filesystem::path& home, std::string_view action);

// Writes the unit file under HOME/.config/systemd/user, reloads the user
// manager, turns lingering on (retried under sudo) and enables and starts the
// unit. The first failing step ends it; nothing is undone.
boost::asio::awaitable<void> install_service_unit(const std::filesystem::path& home);

}  // namespace tarv
