// `tarv update`: the newest stable release from the release host, verified,
// staged and made active by the runtime cycle.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// {"updated": false, "message": "Tarv is current."} when the published version
// is not newer; else {"updated": true, "version": …} once the new release runs.
// Holds the installation lock throughout; the ".update-" staging directory is
// removed whatever the outcome, and so are those left by an update that could
// not remove its own. SIGINT, SIGTERM and SIGHUP end it with "Update interrupted"
// (through the cycle's revert once the cycle has begun).
boost::asio::awaitable<Json> run_update(std::filesystem::path home, Json config);

}  // namespace tarv
