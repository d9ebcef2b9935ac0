// The complete definition of the `tarv` command line.
#pragma once

#include <vector>

#include "cli/command_spec.hpp"

namespace tarv {

// The root command with its options and every subcommand in definition
// order; built anew at each call.
CommandSpec cli_command();

// The words of --format with their help texts: text, then json.
std::vector<PossibleValue> output_format_values();

}  // namespace tarv
