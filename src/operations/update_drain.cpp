/*
 * Keeps a record on disk of the drain an update has taken on, so that the drain can still be ended
 * when that update's process is gone. The cycle writes and removes the record;
 * clear_orphaned_update_drain acts only when the recorded process no longer runs, and chooses how
 * to end the drain from the record's kind and from whether its caller is the runtime starting up.
 */
#include "operations/update_drain.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <system_error>

#include "operations/update_cycle.hpp"
#include "output/command_text.hpp"
#include "util/json_file.hpp"
#include "util/process_identity.hpp"
#include "util/runtime_files.hpp"

namespace tarv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kOrphanDrainCleared = "Drain left by an interrupted update cleared.";

// The drained runtime as recorded; none when the record does not name one.
std::optional<DrainOwner> drained_runtime(const Json& record) {
  const Json& runtime = json_member(record, "runtime");
  // Zero and negative numbers are refused because kill would take them as process groups, not as
  // one process.
  const auto pid = json_uint_in_range(json_member(runtime, "pid"), 1, std::numeric_limits<std::int32_t>::max());
  if (!pid) return std::nullopt;
  DrainOwner owner;
  owner.pid = static_cast<std::int32_t>(*pid);
  const Json& start = json_member(runtime, "start");
  if (start.is_string()) owner.start = start.get<std::string>();
  return owner;
}

}  // namespace

void record_update_drain(const fs::path& home, const std::optional<DrainOwner>& worker_runtime) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  Json record{{"pid", pid}};
  // The start time can tell this process from a later one that was given the same pid.
  if (const std::optional<std::string> start = process_start_time(pid)) record["start"] = *start;
  record["kind"] = worker_runtime ? "worker" : "service";
  if (worker_runtime) {
    record["runtime"] = Json{{"pid", worker_runtime->pid}, {"start", Json()}};
    if (worker_runtime->start) record["runtime"]["start"] = *worker_runtime->start;
  }
  write_json_file(home / kUpdateDrainFile, record);
}

void forget_update_drain(const fs::path& home) {
  std::error_code ignored;
  fs::remove(home / kUpdateDrainFile, ignored);
}

boost::asio::awaitable<void> clear_orphaned_update_drain(fs::path home, Json config, bool runtime_starting) {
  const fs::path file = home / kUpdateDrainFile;
  const std::optional<Json> record = read_json_file(file);
  if (!record) co_return;
  const std::optional<std::uint32_t> owner = check_process_identity(file);
  if (owner && pid_alive(static_cast<std::int32_t>(*owner))) co_return;  // its update still runs
  if (json_member(*record, "kind") == Json("worker")) {
    if (!runtime_starting) co_await resume_worker(home, drained_runtime(*record));
  } else if (runtime_starting) {
    // Without a store file there is no switch to delete.
    if (fs::exists(home / "service.sqlite")) delete_drain_switch_record(home);
  } else {
    co_await clear_drain_switch(home, config);
  }
  // Reached only when nothing above threw, so a failed attempt keeps the record for the next
  // command.
  forget_update_drain(home);
  write_stderr_line(kOrphanDrainCleared);
}

}  // namespace tarv
