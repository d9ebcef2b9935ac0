// The models the signed-in Codex account may use, from Codex's app-server,
// with a cache file in the home directory to stand in when Codex cannot be
// asked.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation_token.hpp"
#include "util/json.hpp"

namespace tarv {

// An object with a string "model", a string "defaultReasoningEffort" and a
// "supportedReasoningEfforts" array of objects with a string "reasoningEffort".
bool is_valid_catalog_entry(const Json& entry);

// {"models", "account", "retrievedAt", "cached", "warning"}. A failure to ask
// Codex falls back to the cache with a warning, unless the token was
// cancelled or the failure is one of configuration or sign-in.
boost::asio::awaitable<Json> read_model_catalog(const Json& settings, const std::filesystem::path& home,
                                                CancellationToken cancel);
boost::asio::awaitable<Json> load_model_catalog(const Json& settings, const std::filesystem::path& home);

// Throws ProviderError "config" unless an entry offers the model with that
// reasoning effort.
void check_model_effort(const Json& catalog, const Json& model, const Json& effort);

// (value, label) pairs for setup's prompts.
std::vector<std::pair<std::string, std::string>> model_choice_labels(const Json& entries);
std::vector<std::pair<std::string, std::string>> effort_choice_labels(const Json& levels);

}  // namespace tarv
