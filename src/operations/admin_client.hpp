// The client of the service's administrative API: one authenticated request
// to "/admin/{action}" and the service's JSON answer.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// Sends GET /admin/{action} when body is null, else POST with the JSON body,
// to serviceUrl (or http://127.0.0.1:{port}) with the administration token as
// bearer. Follows no redirect, so the token and the body go nowhere else.
// Refuses on a worker-only host and for an action outside [a-z-]+ before any
// request; failures carry the messages operators act on ("Could not reach
// Tarv at …", the service's own error text, "Tarv returned HTTP …").
boost::asio::awaitable<Json> call_admin_api(const Json& config, std::string_view action, Json body);

}  // namespace tarv
