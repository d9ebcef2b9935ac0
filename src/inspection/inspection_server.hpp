// The inspection server: a small Model Context Protocol server over line-
// delimited JSON-RPC 2.0 on standard input and output (initialize, ping,
// tools/list, tools/call), one request at a time.
//
// Malformed input gets no reply and never stops the server; a request line
// over 4 MiB does ("MCP request exceeds 4 MiB"). Each wait (reading, a tool
// call, writing) is raced against the shutdown listener: a signal ends the
// server successfully, without a further reply, and a tool call cut by it
// kills its git process group.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "async/signals.hpp"
#include "delegation/delegation_state.hpp"
#include "process/raw_fd_stream.hpp"
#include "util/json.hpp"

namespace tarv {

// The content of a tool call's result: the tool's value as text (a string as
// itself, anything else as compact JSON), or, failed, {isError, content} with
// the error's top message.
Json tool_call_success(const Json& value);
Json tool_call_failure(const std::string& message);

// Serves until the end of input or a signal of `shutdown` (success), or fails
// with a line over the limit or an I/O error. `source` is the comparison
// description handed to the tools, `tools` the list that tools/list answers,
// `delegation` the delegation state (null: the delegation tools are unknown).
boost::asio::awaitable<void> serve_inspection_mcp(const Json& source, DelegationStatePtr delegation,
                                                  const Json& tools, RawFdStream& input, RawFdStream& output,
                                                  SignalListener& shutdown);

}  // namespace tarv
