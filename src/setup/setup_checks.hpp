// Guards of the setup wizard: the port given to setup, a change of the
// machine's role, and one argument of a systemd ExecStart= line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// Applies a port given on the command line (null when none was given) to
// `port` and keeps `serviceUrl` on it; refuses a change once a public address
// or a GitHub App was registered with the old route. Changes only `config`.
void check_setup_port(Json& config, const Json& port);

// Refuses a role change that would strand repositories or unfinished reviews
// held in the home's service.sqlite. Reads only.
void check_role_switch(const Json& config, std::string_view new_role, const std::filesystem::path& home);

// The text as one double-quoted ExecStart= argument; line breaks and NUL are
// refused.
std::string check_systemd_argument(std::string_view text);

}  // namespace tarv
