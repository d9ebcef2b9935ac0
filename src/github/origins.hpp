// GitHub's API and web origins. Constants by default; TARV_GITHUB_API_URL and
// TARV_GITHUB_WEB_URL replace them (GitHub Enterprise, tests).
#pragma once

#include <string>
#include <string_view>

namespace tarv {

inline constexpr std::string_view kGitHubApiOrigin = "https://api.github.com";
inline constexpr std::string_view kGitHubWebOrigin = "https://github.com";

// The API origin: TARV_GITHUB_API_URL when set and not empty, else
// https://api.github.com. No trailing slash. Throws Error for a refused override.
std::string github_api_origin();

// The web origin: TARV_GITHUB_WEB_URL when set and not empty, else
// https://github.com. No trailing slash. Throws Error for a refused override.
std::string github_web_origin();

// Checks the override `value` of the environment variable `variable`: an
// absolute https URL, or http on a loopback host (127.0.0.0/8, ::1, localhost),
// with no user info, query or fragment. Returns it without a trailing slash.
std::string checked_github_origin(std::string_view variable, std::string_view value);

}  // namespace tarv
