// The administrative API behind POST /admin/{action}: the request reader, the
// dispatch on the action word, and the actions that create or change
// long-lived records (pair, enroll, config-repo). The queue-control actions
// live in queue_control.hpp.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// The action's answer (sent with status 200), or a failure.
boost::asio::awaitable<Json> handle_admin_action(std::shared_ptr<ServiceState> state,
                                                 std::string action, Json body);

// Checks the fields every action may read, in one fixed order; throws the
// first failure.
void parse_admin_request(const Json& body);

// An array of GitHub logins (optionally with the "[bot]" suffix); empty passes.
bool validate_login_lists(const Json& value);

}  // namespace tarv
