// Setup's public HTTPS address for the service: a Tailscale Funnel route, a
// named Cloudflare tunnel with its own user unit, or an address the operator
// already runs. Recorded as `publicUrl` and `ingress` in config.json.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"

namespace tarv {

// Skipped once `publicUrl` is saved and no Funnel route is pending; `ingress`
// is the way given on the command line (a text) or null. Saves `config`.
boost::asio::awaitable<void> choose_public_address(const std::filesystem::path& home, Json& config,
                                                   const Json& ingress, PromptStreams streams);

// For a Cloudflare ingress, on every pass: writes the tunnel's user unit and
// enables and starts it. Nothing for the other ways.
boost::asio::awaitable<void> install_tunnel_unit(const Json& config, PromptStreams streams);

}  // namespace tarv
