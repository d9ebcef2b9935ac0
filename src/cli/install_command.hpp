// `tarv install`: installs the running executable, tells the operator how to
// reach it and offers to start setup in the installed program.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarv {

boost::asio::awaitable<void> run_install_command(std::filesystem::path home, bool no_setup);

// The path as one single-quoted POSIX shell word (invalid UTF-8 replaced).
std::string shell_quote_path(const std::filesystem::path& path);

}  // namespace tarv
