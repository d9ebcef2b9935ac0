// The App's JSON Web Token (RS256), signed with the App block's private key.
#pragma once

#include <cstdint>
#include <string>

#include "util/json.hpp"

namespace tarv {

// Valid from 30 s before now until 540 s after. Fails with "Invalid GitHub App
// identifier", "Invalid GitHub App private key" or "Cannot sign GitHub App JWT";
// no message ever holds the key.
std::string sign_app_jwt(const Json& app);
// The same at a given time (milliseconds since the epoch; before it counts as 0).
std::string sign_app_jwt_at(const Json& app, std::int64_t now_ms);

}  // namespace tarv
