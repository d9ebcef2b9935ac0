// The command line's top routine: parse, answer help and the version, refuse
// JSON output for interactive commands, resolve the home directory and hand
// the command to the code that runs it.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarv {

// The arguments after the program name. Yields the exit status of the
// parser's own exits (0 for help, 2 for a refused line) or 0 when the command
// succeeded; a failing command throws its error.
boost::asio::awaitable<int> run_cli(std::vector<std::string> args);

// "This command uses interactive or streaming output. Run it without --format json"
// applies to these commands.
bool refuses_json_output(std::string_view command);

}  // namespace tarv
