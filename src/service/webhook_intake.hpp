// POST /webhooks/github: checks a delivery and stores its event once.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "service/http_server.hpp"
#include "util/json.hpp"

namespace tarv {

struct ServiceState;

// The status and answer of a delivery, or a failure that the request handler
// answers.
boost::asio::awaitable<std::pair<unsigned, Json>> accept_webhook(
    std::shared_ptr<ServiceState> state, const HttpRequestHead& head, HttpBodyReader& body);

}  // namespace tarv
