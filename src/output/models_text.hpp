// The readable model catalogue of `models`.
#pragma once

#include <string>

#include "util/json.hpp"

namespace tarv {

std::string render_models_table(const Json& result);

}  // namespace tarv
