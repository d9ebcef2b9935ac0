// Creation of a new GitHub App through GitHub's manifest flow: the
// operator's choices, the manifest, the registration link, and the wait for
// the setup web server's callback.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "setup/prompts.hpp"
#include "util/json.hpp"

namespace tarv {

Json build_app_manifest(const Json& config, const std::string& app_name);

// GitHub's registration page for the registration (an `appRegistration`
// object or null) carrying the state token.
std::string app_registration_url(const Json& registration, const std::string& state_token);

struct AppRegistrationOptions {
  PromptStreams streams;
  std::chrono::milliseconds outcome_limit = std::chrono::seconds(1200);
  std::chrono::milliseconds stop_limit = std::chrono::seconds(5);
};

// Asks the owner, visibility and name, saves `appRegistration`, serves the
// registration pages on the configuration's bind and port and waits for the
// callback; on success `config` holds the new `app` as saved.
boost::asio::awaitable<void> register_app_via_manifest(const std::filesystem::path& home, Json& config,
                                                       AppRegistrationOptions options = {});

}  // namespace tarv
