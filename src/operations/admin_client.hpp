// The client of the service's administrative API: one authenticated request
// to "/admin/{action}" and the service's JSON answer.
#pragma once

#include <exception>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace tarv {

// Sends GET /admin/{action} when body is null, else POST with the JSON body,
// to serviceUrl (or http://127.0.0.1:{port}) with the administration token as
// bearer. Follows no redirect, so the token and the body go nowhere else.
// Refuses on a worker-only host and for an action outside [a-z-]+ before any
// request; failures carry the messages operators act on ("Could not reach
// Tarv at …", the service's own error text, "Tarv returned HTTP …").
boost::asio::awaitable<Json> call_admin_api(const Json& config, std::string_view action, Json body);

// The "Could not reach Tarv at …" failure of call_admin_api.
class ServiceUnreachableError : public Error {
 public:
  using Error::Error;
};

// The failure as it is, except that a service out of reach gets a line naming
// `tarv run` where no systemd user manager could have started it.
boost::asio::awaitable<std::exception_ptr> with_foreground_hint(std::exception_ptr failure,
                                                                std::filesystem::path home);

}  // namespace tarv
