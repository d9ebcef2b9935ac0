// `doctor`: the checks of this host's role, in a fixed order, each recorded
// with its value or the sentence that explains its failure.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// {"ok", "checks": [{"name", "ok", "detail"}]}. Never fails as a whole: a
// failing check is recorded and the later ones still run. `runtime` adds the
// Codex capability check on a worker host.
boost::asio::awaitable<Json> run_doctor(const std::filesystem::path& home, const Json& config, bool runtime);

// GET {base}/health; the answer when it is a configured Tarv service.
boost::asio::awaitable<Json> check_public_health(std::string base);

// Counts of the service's status document; `jobs` is the number of jobs the
// service stores when it says so.
Json summarize_service_status(const Json& status);

}  // namespace tarv
