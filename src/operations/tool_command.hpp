// The one road to outside programs (systemctl, loginctl, id, gh, …), the
// start, stop and restart of the service's unit.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

// `systemctl --user ACTION UNIT`, attached; ACTION must be "start", "stop",
// "status" or "restart", else "Invalid service action" and nothing runs.
boost::asio::awaitable<void> systemctl_user_action(const std::filesystem::path& home, std::string_view action);

// Writes the unit file under HOME/.config/systemd/user, reloads the user
// manager, turns lingering on (retried under sudo) and enables and starts the
// unit. The first failing step ends it; nothing is undone.
boost::asio::awaitable<void> install_service_unit(const std::filesystem::path& home);

}  // namespace tarv
