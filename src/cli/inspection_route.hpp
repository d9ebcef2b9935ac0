// The hidden `_inspection-mcp SOURCE [CONTEXT]` command: the tool server that
// Codex gets during a review.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command_values.hpp"

namespace tarv {

// Reads SOURCE (and CONTEXT) as JSON, wraps standard input and output, listens
// for SIGTERM and SIGINT and serves until the end of input or a signal.
boost::asio::awaitable<void> run_inspection_mcp_command(InspectionMcp args);

}  // namespace tarv
