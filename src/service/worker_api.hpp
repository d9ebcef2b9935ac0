// The worker API behind POST /worker/{action}.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// The action's answer (sent with status 200), or a failure. `worker` is the
// caller's own copy of the record its token matched.
boost::asio::awaitable<Json> handle_worker_action(std::shared_ptr<ServiceState> state, Json worker,
                                                  std::string action, Json body);

}  // namespace tarv
