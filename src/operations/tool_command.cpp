#include "operations/tool_command.hpp"

#include <csignal>
#include <cstdlib>

#include "async/signals.hpp"
#include "operations/systemd_unit.hpp"
#include "process/child_env.hpp"
#include "process/run_process.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/unicode.hpp"

namespace tarv {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCapturedToolLimit{120};
constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

boost::asio::awaitable<std::string> run_tool_command(std::string program, std::vector<std::string> args,
                                                     bool attached) {
  RunOptions options = default_run_options();
  options.env = systemctl_user_env();
  if (attached) {
    options.process_group = false;
    options.inherit_stdio = true;
    options.capture_stdout = false;
  } else {
    options.timeout = kCapturedToolLimit;
  }
  ProcessOutput output = co_await run_process(std::move(program), std::move(args), std::move(options));
  co_return attached ? std::string() : std::move(output.stdout);
}

boost::asio::awaitable<void> systemctl_user_action(const fs::path& home, std::string_view action) {
  if (action != "start" && action != "stop" && action != "status" && action != "restart") {
    throw Error("Invalid service action");
  }
  const std::vector<std::string> args = {"--user", std::string(action), service_unit_name(home)};
  co_await run_tool_command("systemctl", args, true);
}

boost::asio::awaitable<void> install_service_unit(const fs::path& home) {
  const char* user_home = std::getenv("HOME");
  if (user_home == nullptr) throw Error("HOME is not set");
  const fs::path unit_dir = fs::path(user_home) / ".config" / "systemd" / "user";
  fs::create_directories(unit_dir);
  const char* path_env = std::getenv("PATH");
  const std::string search_path =
      path_env != nullptr && is_valid_utf8(path_env) ? std::string(path_env) : kDefaultSearchPath;
  const std::string unit = service_unit_name(home);
  // The unit runs the active release through the `current` link, so another
  // release never needs a new unit.
  const fs::path executable = lexical_absolute_path(home) / "current" / "tarv";
  write_file_atomically(unit_dir / unit, service_unit_text(home, executable, search_path));

  // Argument lists are named: g++ 12 cannot keep a braced list alive across
  // a co_await in the same expression.
  const std::vector<std::string> reload = {"--user", "daemon-reload"};
  co_await run_tool_command("systemctl", reload, false);
  const std::vector<std::string> who = {"-un"};
  const std::string account = trimmed(co_await run_tool_command("id", who, false));
  const std::vector<std::string> show_linger = {"show-user", account, "--property=Linger", "--value"};
  const std::string linger = co_await run_tool_command("loginctl", show_linger, false);
  if (trimmed(linger) != "yes") {
    const std::vector<std::string> enable_linger = {"enable-linger", account};
    bool enabled = true;
    try {
      co_await run_tool_command("loginctl", enable_linger, true);
    } catch (const Error&) {
      enabled = false;  // dropped: the retry under sudo decides
    }
    if (!enabled) {
      const std::vector<std::string> sudo_linger = {"loginctl", "enable-linger", account};
      co_await run_tool_command("sudo", sudo_linger, true);
    }
  }
  const std::vector<std::string> enable = {"--user", "enable", "--now", unit};
  co_await run_tool_command("systemctl", enable, true);
}

boost::asio::awaitable<void> wait_for_interrupt() {
  std::vector<int> interrupts = {SIGINT, SIGTERM};
  co_await wait_for_signal(std::move(interrupts));
}

}  // namespace tarv
