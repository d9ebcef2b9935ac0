// The readable view of `config` without a key. It takes the redacted
// configuration and reads no credential of it.
#pragma once

#include <string>

#include "util/json.hpp"

namespace tarv {

std::string render_config_view(const Json& config);

}  // namespace tarv
