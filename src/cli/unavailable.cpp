/*
 * Builds the refusal as an Error value and leaves throwing to the caller.
 */
#include "cli/unavailable.hpp"

#include <fmt/format.h>

namespace tarv {

Error command_not_available(std::string_view name) {
  return Error(fmt::format("The {} command is not available in this build.", name));
}

}  // namespace tarv
