// The administrative API behind POST /admin/{action}.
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

}  // namespace tarv
