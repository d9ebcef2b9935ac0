#include "cli/dispatch.hpp"

#include "cli/foreground_runtime.hpp"
#include "cli/unavailable.hpp"
#include "config/config_file.hpp"

namespace tarv {

// The handlers arrive with their own change; until then every other
// dispatched command is refused by name.
boost::asio::awaitable<void> dispatch_command(Commands command, std::filesystem::path home,
                                              OutputFormat /*format*/) {
  if (command.kind == CommandKind::kRun) {
    co_await run_foreground_runtime(load_config(home), home);
    co_return;
  }
  throw command_not_available(command.name());
}

}  // namespace tarv
