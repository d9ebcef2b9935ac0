#include "cli/inspection_route.hpp"

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "async/signals.hpp"
#include "delegation/delegation_state.hpp"
#include "delegation/delegation_tools.hpp"
#include "inspection/inspection_server.hpp"
#include "inspection/inspection_tools.hpp"
#include "process/process_tree.hpp"
#include "process/raw_fd_stream.hpp"
#include "provider/review_turn.hpp"
#include "util/bounded_read.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

constexpr std::chrono::seconds kDelegatedStopGrace{10};
// The context carries the job with its pull-request text and the guidance
// (256 KB before escaping) besides the source.
constexpr std::size_t kContextFileLimit = 4 * 1024 * 1024;

// The whole file as JSON; failures carry the system's or the reader's own
// message and nothing else.
Json read_json_argument(const std::filesystem::path& path, std::size_t limit) {
  std::optional<std::string> text = read_file_bounded(path, limit);
  if (!text) throw OsError(ENOENT);
  return parse_json(*text);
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

// A delegation tool as listed: `properties` and `required` move into an
// `inputSchema` that admits no other argument.
Json listed_delegation_tool(Json definition) {
  if (definition.contains("inputSchema")) return definition;
  Json properties = definition.contains("properties") ? definition["properties"] : Json::object();
  Json required = definition.contains("required") ? definition["required"] : Json::array();
  json_remove_member(definition, "properties");
  json_remove_member(definition, "required");
  definition["inputSchema"] = Json{{"type", "object"},
                                   {"properties", std::move(properties)},
                                   {"required", std::move(required)},
                                   {"additionalProperties", false}};
  return definition;
}

}  // namespace

asio::awaitable<void> run_inspection_mcp_command(InspectionMcp args) {
  const Json source = read_json_argument(args.source, kStateFileLimit);
  DelegationStatePtr delegation;
  if (args.context) {
    Json context = read_json_argument(*args.context, kContextFileLimit);
    if (delegation_requested(context)) {
      // What a delegated Codex leaves behind comes back to this process, to be stopped with it.
      become_child_subreaper();
      delegation = co_await load_delegation_state(std::move(context), run_classified_review_turn);
    }
  }
  Json tools = inspection_tool_definitions();
  if (delegation) {
    for (Json& definition : delegation_tool_definitions()) tools.push_back(listed_delegation_tool(std::move(definition)));
  }

  auto executor = co_await asio::this_coro::executor;
  std::exception_ptr failure;
  try {
    RawFdStream input = open_raw_fd_stream(executor, STDIN_FILENO);
    RawFdStream output = open_raw_fd_stream(executor, STDOUT_FILENO);
    SignalListener shutdown(executor, {SIGTERM, SIGINT});
    co_await serve_inspection_mcp(source, delegation, tools, input, output, shutdown);
  } catch (...) {
    failure = std::current_exception();
  }
  // Every run still in progress is stopped, within a bound, with what it started.
  if (delegation) co_await stop_delegated_reviews(delegation, kDelegatedStopGrace);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarv
