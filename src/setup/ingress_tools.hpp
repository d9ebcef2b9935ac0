// The outside tools behind setup's public HTTPS address: the choice of a
// Tailscale Funnel port that leaves others' routes alone, `tailscale` runs
// with an offer to repeat them under sudo, the operator's Cloudflare tunnels,
// and the installation of a missing tool with the operator's consent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"

namespace tarv {

inline constexpr std::string_view kTailscaleWebOrigin = "https://tailscale.com";

// The Funnel port for this service given `tailscale serve status --json`:
// the saved port while it is free or still holds only this service's root
// route to `target`, else the first free one of 8443, 10000 and 443.
std::uint16_t parse_tailscale_serve_status(const Json& status, std::optional<std::uint16_t> saved_port,
                                           const std::optional<std::string>& target);

// Runs `tailscale ARGS` on the terminal; when it fails, offers to run it again
// under sudo.
boost::asio::awaitable<void> run_tailscale(std::vector<std::string> args, PromptStreams streams = {});

// `cloudflared tunnel list --output json`: every entry, each with text `id`
// and `name`.
boost::asio::awaitable<std::vector<Json>> list_cloudflare_tunnels();

// Tailscale's web origin: TARV_TAILSCALE_WEB_URL when set (https, or http on
// a loopback host), else the constant.
std::string tailscale_web_origin();

// Returns once `TOOL --version` answers; when it does not, offers to install
// the official package with sudo and checks again.
boost::asio::awaitable<void> install_ingress_tool(std::string tool, PromptStreams streams = {});

}  // namespace tarv
