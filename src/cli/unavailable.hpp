// The refusal of a command whose work this build does not contain yet.
#pragma once

#include <string_view>

#include "util/error.hpp"

namespace tarv {

// "The {} command is not available in this build."
Error command_not_available(std::string_view name);

}  // namespace tarv
