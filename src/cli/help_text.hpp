// Help and usage texts generated from the command table.
#pragma once

#include <string>

#include "cli/command_spec.hpp"

namespace tarv {

// The help of the root command (command == nullptr) or of one subcommand,
// ending with one line feed.
std::string render_help(const CommandSpec& root, const CommandSpec* command);

// "tarv enroll [OPTIONS] <REPO>".
std::string render_usage(const CommandSpec& root, const CommandSpec* command);

// How an argument is written in help and errors: "--worker <WORKER>",
// "--everyone", "<REPO>".
std::string arg_display(const ArgSpec& arg);

// A required group as "<--authors <USER,USER>|--everyone|...>".
std::string group_display(const CommandSpec& command, const ArgGroup& group);

}  // namespace tarv
