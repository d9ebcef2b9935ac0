// Checks a review model and reasoning level against the provider's catalogue
// before a command stores or sends them.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/json.hpp"

namespace tarv {

// Throws unless the catalogue's first entry for the settings' model offers
// their effort.
void check_model_availability(const Json& models, const Json& settings, std::string_view label);

// A service-only host runs no provider and passes at once. Otherwise loads the
// catalogue for the configuration's worker, writes its warning to standard
// error, and checks the settings ("Review") and configured subagents
// ("Subagent").
boost::asio::awaitable<void> check_configured_models(const Json& config, const std::filesystem::path& home,
                                                     const Json& settings);

}  // namespace tarv
