// Printing of command results: pretty JSON for scripts, or the readable text
// chosen by the result's name.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tarv {

// The readable text of a result, by the name it prints under (the command's
// name, or "config-set"); names without a renderer get the value tree. No
// trailing white space.
std::string render_command_text(std::string_view name, const Json& result);

// The text of `restore`; its last step names `tarv run` when Tarv can only
// run in the foreground (no user manager), else `tarv start`.
std::string restored_text(const Json& result, bool foreground);

// The text of `cleanup`: the service part, then the worker part.
std::string render_cleanup_result(const Json& result);

// What print_command_result writes: pretty JSON or the readable text, each
// with one final line feed.
std::string command_result_output(bool json, std::string_view name, const Json& result);

// Writes the result to standard output; fails when standard output cannot be
// written.
void print_command_result(bool json, std::string_view name, const Json& result);

// Writes bytes to standard output and flushes; fails with the system's error.
void write_stdout(std::string_view bytes);

// Writes a notice (control characters replaced, as printable_text does) and a
// line feed to standard error; a notice that cannot be written does not fail
// the command.
void write_stderr_line(std::string_view text);

}  // namespace tarv
