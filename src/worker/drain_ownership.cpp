/*
 * Decides from files under home whether a live runtime can be drained, and later whether the same
 * one still holds the lock. check_drain_ownership goes from the process recorded in the lock to
 * the ready file, the worker status and back to the lock for its start mark. runtime_lock_started
 * compares a later reading with the DrainOwner that came out of this. The files are read one after
 * another, not as one snapshot, so a file can vanish between two steps.
 */
#include "worker/drain_ownership.hpp"

#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_files.hpp"

namespace tarv {

namespace {

constexpr std::uint64_t kNativeDrainVersion[] = {0, 3, 0};

Json read_json_or_empty(const std::filesystem::path& path) {
  return read_json_file(path).value_or(Json::object());
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    // Without a further dot, the npos length takes the whole rest as the last part.
    const auto part = parse_plus_decimal(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

bool read_ready_file(const std::filesystem::path& home, std::int32_t pid) {
  const Json ready = read_json_or_empty(home / kReadyFile);
  std::optional<std::vector<std::uint64_t>> version;
  const Json& text = json_member(ready, "version");
  if (text.is_string()) version = parse_version_parts(text.get_ref<const std::string&>());
  if (!pid_field_equals(ready, pid)) return false;
  if (!version || version->size() != 3) return false;
  // Compared as numbers, part by part, so 0.10.0 counts as later than 0.3.0, which a text
  // comparison would get wrong.
  return !std::lexicographical_compare(version->begin(), version->end(), std::begin(kNativeDrainVersion),
                                       std::end(kNativeDrainVersion));
}

std::optional<DrainOwner> check_drain_ownership(const std::filesystem::path& home) {
  const std::optional<std::uint32_t> recorded = check_process_identity(home / "runtime.lock");
  // No recorded process, or a dead one, means there is nothing to drain and is no error. Past the
  // liveness test, a doubt about the runtime throws instead.
  if (!recorded) return std::nullopt;
  const auto pid = static_cast<std::int32_t>(*recorded);
  if (!pid_alive(pid)) return std::nullopt;
  if (!read_ready_file(home, pid)) {
    throw Error("This running worker does not support resumable native drains. Use its installed Tarv update command.");
  }
  const std::optional<Json> status = read_json_file(home / "worker-status.json");
  if (!status) throw Error("Worker status is missing; cannot establish drain ownership");
  const Json& state = json_member(*status, "state");
  if (!pid_field_equals(*status, pid) || (state != "running" && state != "draining")) {
    throw Error("Worker status does not identify the running worker");
  }
  // Read again because the identity check above gives only the pid, and the runtime may have ended
  // and removed its lock since.
  const std::optional<Json> lock = read_json_file(home / "runtime.lock");
  if (!lock) throw Error("Worker runtime disappeared");
  DrainOwner owner;
  const Json& start = json_member(*lock, "start");
  if (start.is_string()) owner.start = start.get<std::string>();
  owner.pid = pid;
  owner.draining = state == "draining";
  return owner;
}

bool runtime_lock_started(const std::filesystem::path& home, const DrainOwner& owner) {
  const std::optional<std::uint32_t> recorded = check_process_identity(home / "runtime.lock");
  if (!recorded || static_cast<std::int32_t>(*recorded) != owner.pid) return false;
  if (!pid_alive(owner.pid)) return false;
  const Json lock = read_json_or_empty(home / "runtime.lock");
  const Json& start = json_member(lock, "start");
  // The system can give a pid to a new process, so an equal pid is not enough. A start mark on one
  // side only counts as a different process.
  if (start.is_string()) return owner.start && *owner.start == start.get_ref<const std::string&>();
  return !owner.start;
}

}  // namespace tarv
