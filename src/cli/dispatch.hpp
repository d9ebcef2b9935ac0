// The dispatcher of the operator commands that the router does not run
// itself: it loads config.json and runs the command's handler.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "cli/command_values.hpp"

namespace tarv {

boost::asio::awaitable<void> dispatch_command(Commands command, std::filesystem::path home, OutputFormat format);

}  // namespace tarv
