/*
 * Decides whether a recorded process id still means the same process by comparing the start time
 * stored beside it with the one /proc reports now. process_start_time reads the stat line,
 * start_field_of_stat drops the command name, and stat_start_field counts to the wanted field. A
 * failed /proc read travels up as nullopt, which check_process_identity takes as no evidence
 * against the recorded id.
 */
#include "util/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/json_file.hpp"
#include "util/unique_fd.hpp"

namespace tarv {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> read_process_file(std::uint32_t pid, std::string_view name, std::size_t limit) {
  std::string path = "/proc/" + std::to_string(pid) + "/";
  path += name;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  try {
    return read_fd_bounded(file.get(), path, limit);
  } catch (const Error&) {
    return std::nullopt;  // ended while it was read (ESRCH), or over the limit
  }
}

bool pid_alive(std::int32_t pid) {
  if (pid < 0) return false;
  // EPERM means the process exists but may not be signalled by this user; other errors, such as
  // ESRCH, count as not alive.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> stat_start_field(std::string_view after_name) {
  std::size_t pos = 0;
  for (int field = 1;; ++field) {
    while (pos < after_name.size() && is_space(after_name[pos])) ++pos;
    if (pos >= after_name.size()) return std::nullopt;
    std::size_t end = pos;
    while (end < after_name.size() && !is_space(after_name[end])) ++end;
    if (field == 20) return std::string(after_name.substr(pos, end - pos));
    pos = end;
  }
}

std::optional<std::string> start_field_of_stat(std::string_view stat) {
  auto close = stat.rfind(')');
  // For "7 (a) b) S 1" the last ")" is at index 7, so the fields start at 9, the "S". A line
  // ending at ")" is refused here, because substr would throw for a start past the end.
  if (close == std::string_view::npos || close + 2 > stat.size()) return std::nullopt;
  return stat_start_field(stat.substr(close + 2));
}

std::optional<std::string> process_start_time(std::uint32_t pid) {
  // A line of a few dozen numbers; anything longer is not this file.
  auto stat = read_process_file(pid, "stat", 64 * 1024);
  if (!stat) return std::nullopt;
  return start_field_of_stat(*stat);
}

std::optional<std::uint32_t> check_process_identity(const std::filesystem::path& path) {
  auto identity = read_json_file(path);
  if (!identity || !identity->is_object()) return std::nullopt;
  const Json* pid_value = json_find(*identity, "pid");
  if (pid_value == nullptr) return std::nullopt;
  auto recorded = json_uint_in_range(*pid_value, 1, 2147483647);
  if (!recorded) throw Error("Invalid Tarv process identifier");
  auto pid = static_cast<std::uint32_t>(*recorded);

  const Json* start = json_find(*identity, "start");
  // Without a start time as text there is nothing to compare, so the id is accepted on its own.
  if (start == nullptr || !start->is_string()) return pid;
  // A start time that cannot be read does not disprove the identity.
  auto current = process_start_time(pid);
  if (!current || *current == start->get_ref<const std::string&>()) return pid;
  return std::nullopt;
}

}  // namespace tarv
