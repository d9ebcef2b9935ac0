// Naming a process so that a reused process id is not taken for it: the id
// plus the start time from /proc/<pid>/stat, kept and compared as text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarv {

// Signal 0 succeeds or is refused with EPERM. A negative id is never alive.
bool pid_alive(std::int32_t pid);

// Field 22 of a stat line, given the text after the command name (which
// starts with the state, field 3): the 20th white-space separated field.
std::optional<std::string> stat_start_field(std::string_view after_name);

// The start field of a whole stat line: the command name ends at the last ")"
// (the name itself may hold ") "), and the fields start two bytes after it.
std::optional<std::string> start_field_of_stat(std::string_view stat);

// /proc/<pid>/<name> whole, at most `limit` bytes; nullopt when the process
// is gone, ends while it is read, or the file cannot be read.
std::optional<std::string> read_process_file(std::uint32_t pid, std::string_view name, std::size_t limit);

// The start time of a running process, or nullopt on any failure.
std::optional<std::string> process_start_time(std::uint32_t pid);

// The process id recorded in an identity file (runtime.lock, ready.json), or
// nullopt when the file is missing, is not an object, has no pid, or records a
// start time that differs from the process's current one. Does not test
// liveness (see pid_alive). Throws for an unreadable or non-JSON file and
// "Invalid Tarv process identifier" for a pid outside 1..2147483647.
std::optional<std::uint32_t> check_process_identity(const std::filesystem::path& path);

}  // namespace tarv
