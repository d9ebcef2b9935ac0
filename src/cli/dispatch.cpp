#include "cli/dispatch.hpp"

#include "cli/unavailable.hpp"

namespace tarv {

// The handlers arrive with their own change; until then every dispatched
// command is refused by name.
boost::asio::awaitable<void> dispatch_command(Commands command, std::filesystem::path /*home*/,
                                              OutputFormat /*format*/) {
  throw command_not_available(command.name());
  co_return;
}

}  // namespace tarv
