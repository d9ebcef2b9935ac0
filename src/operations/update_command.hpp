// `tarv update`: the newest stable release from the release host, verified,
// staged and made active by the runtime cycle.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// {"updated": false, "message": "Tarv is current."} when the published version
// is not newer; else {"updated": true, "version": …} once the new release runs.
// Holds the installation lock throughout; the ".update-" staging directory is
// removed whatever the outcome, and so are those left by an update that could
// not remove its own. SIGINT, SIGTERM and SIGHUP end it with "Update interrupted"
// (through the cycle's revert once the cycle has begun).
//
// With `build`, that executable (a build from source) is installed in place of
// a release whenever it differs from the installed one, whatever its version:
// {"updated": false, "version", "build", "message"} when it is the installed
// build; else {"updated": true, "version", "build"}, where "build" is the first
// 16 hex digits of the executable's SHA-256. A release directory it created
// goes again when the update fails.
//
// Without a systemd user manager nothing can restart Tarv: the command refuses
// while a runtime (`tarv run`) holds runtime.lock and runs (ready.json names
// it). One that is stopping is waited for, up to 30 seconds, with one line on
// standard error; then the command switches the release with that lock held,
// checks that the new executable answers its version and adds
// "restarted": false.
boost::asio::awaitable<Json> run_update(std::filesystem::path home, Json config,
                                        std::optional<std::filesystem::path> build = std::nullopt);

}  // namespace tarv
