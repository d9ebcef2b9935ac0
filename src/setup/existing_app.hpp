// Connection of a GitHub App the operator already manages: its credentials
// are checked against GitHub, saved as `pendingApp`, and only once GitHub
// confirms the new webhook settings do they become `app`. A saved
// `pendingApp` is resumed by the next run without asking for them again.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"

namespace tarv {

// HOME as a path; "HOME is not set" without it.
std::filesystem::path home_env_path();

// Changes `config` in place and saves it: on success `app` is set (`botId`
// null) and `pendingApp` gone; an error leaves config.json as it was or with
// a `pendingApp` to resume.
boost::asio::awaitable<void> connect_existing_app(Json& config, std::filesystem::path home,
                                                  PromptStreams streams = {});

}  // namespace tarv
