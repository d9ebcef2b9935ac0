/*
 * Runs outside programs and turns failures of the systemd user manager into messages with a next
 * step. run_tool_command sets up a captured or an attached run; when systemctl --user exits with a
 * failure, systemctl_failure_text picks the hint from its standard error, and a missing user
 * manager gets its own exception type so that callers can tell it apart. systemctl_user_action and
 * install_service_unit are built on it, while user_manager_unreachable calls run_process directly
 * because it needs the raw failure.
 */
#include "operations/tool_command.hpp"

#include <cstdlib>

#include "operations/systemd_unit.hpp"
#include "process/child_env.hpp"
#include "process/run_process.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCapturedToolLimit{120};
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Only the first argument is looked at, so a caller must put --user there to get the hints and the
// echoed standard error.
bool is_user_manager_call(std::string_view program, const std::vector<std::string>& args) {
  return program == "systemctl" && !args.empty() && args.front() == "--user";
}

}  // namespace

const char* const kUserManagerHint =
    "No systemd user manager is reachable. Enable lingering with loginctl enable-linger and log in again, "
    "or run tarv run in a terminal to run Tarv in the foreground.";

const char* const kForegroundRunHint =
    "No systemd user manager is reachable here: run tarv run in a terminal instead.";
const char* const kForegroundRestartHint =
    "No systemd user manager is reachable here: stop tarv run and start it again to apply it.";

const char* const kNoSystemdStartupHint =
    "No systemd user manager is reachable, so nothing starts Tarv after a reboot: keep tarv run running as the "
    "Without systemd section of README.md shows (a tmux session, or a crontab @reboot line).";

const char* const kSilentSystemctlHint =
    "systemctl gave no reason. Rerun tarv setup to install and start the service, or run tarv run in a terminal "
    "where no systemd user manager runs.";

// systemd says "Failed to connect to bus: No medium found" (or "…: No such
// file or directory", or "Failed to connect to user scope bus via local
// transport: …") when no user manager answers.
bool names_unreachable_user_manager(std::string_view tool_stderr) {
  std::size_t start = 0;
  while (start < tool_stderr.size()) {
    std::size_t end = tool_stderr.find('\n', start);
    if (end == std::string_view::npos) end = tool_stderr.size();
    const std::string_view line = tool_stderr.substr(start, end - start);
    // Both parts must stand on the same line, with "bus" after the phrase; an unrelated line that
    // merely mentions a bus does not count.
    const std::size_t at = line.find("Failed to connect to ");
    if (at != std::string_view::npos && line.find("bus", at) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

std::string systemctl_failure_text(const ProcessExitError& failure, bool shown) {
  const std::string& tail = failure.stderr_tail();
  std::string message = failure.message();
  // What the terminal already shows is not repeated; the status stays.
  if (shown && message.ends_with(": " + tail)) message.resize(message.size() - tail.size() - 2);
  // Tested on the tail and not on message, because a standard error already shown may just have
  // been cut out of message.
  if (names_unreachable_user_manager(tail)) return with_user_manager_hint(std::move(message));
  if (trim_white_space(tail).empty()) {
    // An empty standard error can leave the message ending in a bare ": " when nothing was cut
    // above.
    if (message.ends_with(": ")) message.resize(message.size() - 2);
    return message + "\n" + kSilentSystemctlHint;
  }
  return message;
}

std::string with_user_manager_hint(std::string message) {
  // Puts the hint on its own line without doubling a line feed that is already there; an empty
  // message yields the hint alone.
  if (!message.empty() && message.back() != '\n') message += '\n';
  return message + kUserManagerHint;
}

boost::asio::awaitable<std::string> run_tool_command(std::string program, std::vector<std::string> args,
                                                     bool attached) {
  // Worked out before program and args are moved into run_process, since the catch block below can
  // no longer read them.
  const bool user_manager = is_user_manager_call(program, args);
  RunOptions options = default_run_options();
  options.env = systemctl_user_env();
  if (attached) {
    // The child stays in the terminal's foreground group: in a group of its own it would be
    // stopped on reading from the terminal, for example when sudo asks for a password.
    options.process_group = false;
    options.inherit_stdio = true;
    options.capture_stdout = false;
    // Only systemctl: loginctl starts its password agent only while both
    // output streams are the terminal.
    options.echo_stderr = user_manager;
  } else {
    options.timeout = kCapturedToolLimit;
  }
  ProcessOutput output;
  try {
    output = co_await run_process(std::move(program), std::move(args), std::move(options));
  } catch (const ProcessExitError& failure) {
    // Other programs keep their ProcessExitError, so a caller can still read its details;
    // exceptions of other types skip this block altogether.
    if (!user_manager) throw;
    // The more specific type derives from Error, so a handler for Error catches both cases and the
    // text is built the same way.
    if (names_unreachable_user_manager(failure.stderr_tail())) {
      throw UserManagerUnreachableError(systemctl_failure_text(failure, attached));
    }
    throw Error(systemctl_failure_text(failure, attached));
  }
  co_return attached ? std::string() : std::move(output.stdout);
}

boost::asio::awaitable<bool> user_manager_unreachable(const fs::path& home) {
  RunOptions options = default_run_options();
  options.env = systemctl_user_env();
  options.timeout = kCapturedToolLimit;
  std::vector<std::string> args = {"--user", "is-active", service_unit_name(home)};
  try {
    co_await run_process("systemctl", std::move(args), std::move(options));
  } catch (const ProcessExitError& failure) {
    co_return names_unreachable_user_manager(failure.stderr_tail());  // else merely inactive
  } catch (const std::exception&) {
    co_return true;  // no systemctl to run
  }
  // A zero exit means that the unit is active, so a user manager must have answered.
  co_return false;
}

boost::asio::awaitable<void> systemctl_user_action(const fs::path& home, std::string_view action) {
  if (action != "start" && action != "stop" && action != "status" && action != "restart") {
    throw Error("Invalid service action");
  }
  const std::vector<std::string> args = {"--user", std::string(action), service_unit_name(home)};
  // systemctl status exits with a non-zero code for a stopped unit, so that action then ends in an
  // Error although systemctl has printed its report.
  co_await run_tool_command("systemctl", args, true);
}

boost::asio::awaitable<void> install_service_unit(const fs::path& home) {
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) throw Error("HOME is not set");
  const fs::path unit_dir = fs::path(user_home) / ".config" / "systemd" / "user";
  fs::create_directories(unit_dir);
  const char* path_env = std::getenv("PATH");
  // A PATH that is not valid UTF-8 is replaced as a whole by the default rather than repaired.
  const std::string search_path =
      path_env != nullptr && is_valid_utf8(path_env) ? std::string(path_env) : kDefaultSearchPath;
  const std::string unit = service_unit_name(home);
  // The unit runs the active release through the `current` link, so another
  // release never needs a new unit.
  const fs::path executable = lexical_absolute_path(home_as_spelt(home)) / "current" / "tarv";
  // Must come before daemon-reload, which makes systemd read the unit files again; enable below
  // then works with the new text.
  write_file_atomically(unit_dir / unit, service_unit_text(home, executable, search_path));

  // Argument lists are named: g++ 12 cannot keep a braced list alive across
  // a co_await in the same expression.
  const std::vector<std::string> reload = {"--user", "daemon-reload"};
  co_await run_tool_command("systemctl", reload, false);
  const std::vector<std::string> who = {"-un"};
  // id ends its output with a line feed, which would otherwise become part of the account name
  // passed to loginctl.
  const std::string account = trimmed(co_await run_tool_command("id", who, false));
  const std::vector<std::string> show_linger = {"show-user", account, "--property=Linger", "--value"};
  const std::string linger = co_await run_tool_command("loginctl", show_linger, false);
  // Without lingering the user manager, and the service with it, ends after the last logout and
  // does not start at boot. An account that already has it skips the step that may need a
  // password.
  if (trimmed(linger) != "yes") {
    const std::vector<std::string> enable_linger = {"enable-linger", account};
    // Carries the failure out of the handler, because C++ does not allow co_await inside a catch
    // block.
    bool enabled = true;
    try {
      co_await run_tool_command("loginctl", enable_linger, true);
    } catch (const Error&) {
      enabled = false;  // dropped: the retry under sudo decides
    }
    if (!enabled) {
      const std::vector<std::string> sudo_linger = {"loginctl", "enable-linger", account};
      // Attached so that sudo can prompt on the terminal. A failure here leaves the unit file
      // written but the unit not yet enabled by this call.
      co_await run_tool_command("sudo", sudo_linger, true);
    }
  }
  // The --now flag also starts the unit, but a service that is already running keeps its process,
  // so a changed unit file applies to it from its next restart.
  const std::vector<std::string> enable = {"--user", "enable", "--now", unit};
  co_await run_tool_command("systemctl", enable, true);
}

}  // namespace tarv
