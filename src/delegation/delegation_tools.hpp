// The five delegation tools of the inspection server. The agent chooses only
// a task's text, which task to inspect, resume, restart or wait for, and how
// long to wait; everything else comes from the review's settings.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "delegation/delegation_state.hpp"

namespace tarv {

// The tool definitions (name, description, properties, required) in order.
Json delegation_tool_definitions();

// A status object, or an array of them for review_task_status without an id.
// Errors are the agent's to read; none ends the server.
boost::asio::awaitable<Json> call_delegation_tool(DelegationStatePtr state, std::string name, Json arguments);

}  // namespace tarv
