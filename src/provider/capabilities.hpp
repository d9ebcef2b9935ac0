// Whether the installed Codex can run reviews the way this program drives
// them, without starting a review: three short probes and the catalogue.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// Features the review's overrides set; `features list` must name each.
inline constexpr std::array<std::string_view, 10> kRequiredCodexFeatures{
    "shell_tool", "unified_exec", "apps", "plugins", "hooks", "view_image", "skip_host_skill_discovery",
    "multi_agent", "code_mode_host", "code_mode",
};

// {"ok", "version", "checks": [{"name", "ok", "detail"}], "warnings"}. Fails
// only when the Codex environment cannot be prepared; every other failure
// is the detail of its own check.
boost::asio::awaitable<Json> check_codex_capabilities(const Json& settings, const std::filesystem::path& home,
                                                      bool check_catalog);

}  // namespace tarv
