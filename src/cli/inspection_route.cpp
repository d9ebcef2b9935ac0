#include "cli/inspection_route.hpp"

#include <fcntl.h>

#include <csignal>
#include <cstdint>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "async/signals.hpp"
#include "cli/unavailable.hpp"
#include "inspection/inspection_server.hpp"
#include "inspection/inspection_tools.hpp"
#include "process/raw_fd_stream.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

// The whole file as JSON; failures carry the system's or the reader's own
// message and nothing else.
Json read_json_argument(const std::filesystem::path& path) {
  UniqueFd file(::open(system_path(path), O_RDONLY | O_CLOEXEC));
  if (!file) throw_last_os_error();
  return parse_json(read_to_end(file.get()));
}

// job.settings.subagents.max is an integer above zero (2.0 does not count).
bool delegation_requested(const Json& context) {
  const Json* value = &context;
  for (const char* key : {"job", "settings", "subagents", "max"}) {
    value = json_find(*value, key);
    if (value == nullptr) return false;
  }
  return json_uint_in_range(*value, 1, std::numeric_limits<std::uint64_t>::max()).has_value();
}

}  // namespace

asio::awaitable<void> run_inspection_mcp_command(InspectionMcp args) {
  const Json source = read_json_argument(args.source);
  if (args.context && delegation_requested(read_json_argument(*args.context))) {
    // Delegated sub-reviews are not part of this build.
    throw command_not_available("_inspection-mcp");
  }
  const Json tools = inspection_tool_definitions();

  auto executor = co_await asio::this_coro::executor;
  RawFdStream input = open_raw_fd_stream(executor, STDIN_FILENO);
  RawFdStream output = open_raw_fd_stream(executor, STDOUT_FILENO);
  SignalListener shutdown(executor, {SIGTERM, SIGINT});
  co_await serve_inspection_mcp(source, tools, input, output, shutdown);
}

}  // namespace tarv
