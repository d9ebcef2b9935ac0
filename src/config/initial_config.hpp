// The configuration setup starts from, and the view of a configuration that
// `config` shows without its credentials.
#pragma once

#include <filesystem>

#include "util/json.hpp"

namespace tarv {

// A fresh configuration with new random tokens and worker id; the home
// directory only decides worker.codexHome. Fails when the home path is not
// valid UTF-8.
Json initial_config(const std::filesystem::path& home);

// A copy with adminToken, worker.token and the pem and webhookSecret of `app`
// and of `pendingApp.app` (when objects) replaced by "[hidden]".
Json redact_config_secrets(const Json& config);

}  // namespace tarv
