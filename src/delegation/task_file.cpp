/*
 * Saves a task record so that its path holds either the complete old or the complete new JSON, and
 * checks the shape of records and reports. A save writes and syncs a temporary file, renames it
 * into place and then syncs the directory; the awaitable form hands this blocking work to a pool.
 * The record check is built from small predicates that tell an absent key from one holding null,
 * and it applies the report check to a stored report.
 */
#include "delegation/task_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "async/blocking_pool.hpp"
#include "util/ids.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv {
namespace {

// A rename changes the directory, so the directory itself needs an fsync before the new name is
// sure to survive a crash.
void sync_task_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(system_path(dir), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) throw_last_os_error();
}

// The key must be present: null is accepted as a value, absence is not.
bool is_text_or_null(const Json* value) { return value != nullptr && (value->is_string() || value->is_null()); }

bool is_model_and_effort(const Json& value) {
  return value.is_object() && is_text_or_null(json_find(value, "model")) && is_text_or_null(json_find(value, "effort"));
}

// Tests the type only; negative and fractional numbers pass too.
bool is_number(const Json* value) { return value != nullptr && value->is_number(); }

// A key that is absent passes; a present one (null included) must pass `check`.
template <class Check>
bool optional_key(const Json& object, const char* key, Check check) {
  const Json* value = json_find(object, key);
  return value == nullptr || check(*value);
}

// `count` and `delayMs` are required in both retry modes, although the progressive delays do not
// use `delayMs`.
bool valid_settings(const Json& settings) {
  if (!is_model_and_effort(settings) || !is_number(json_find(settings, "timeoutMs"))) return false;
  const Json& subagents = json_member(settings, "subagents");
  if (json_member(subagents, "mode") != "inherit" || !is_number(json_find(subagents, "max"))) return false;
  const Json& retry = json_member(settings, "retry");
  const Json& mode = json_member(retry, "mode");
  if (mode != "fixed" && mode != "progressive") return false;
  if (!is_number(json_find(retry, "count")) || !is_number(json_find(retry, "delayMs"))) return false;
  auto text = [](const Json& v) { return v.is_string(); };
  return optional_key(settings, "codex", text) && optional_key(settings, "codexHome", text);
}

bool valid_history_entry(const Json& entry) {
  return entry.is_object() && is_number(json_find(entry, "resumeEpoch")) &&
         json_member(entry, "changedAt").is_string() && is_model_and_effort(json_member(entry, "previous")) &&
         is_model_and_effort(json_member(entry, "next"));
}

}  // namespace

void save_delegated_task_now(const std::filesystem::path& path, const Json& task) {
  std::filesystem::path temporary = path;
  // The temporary file stays in the same directory because a rename is atomic only within one file
  // system. The random part keeps two saves of one task from sharing a name.
  temporary.replace_extension(random_hex_id() + ".tmp");
  const std::string bytes = compact_json(task);
  // `O_EXCL` makes the open fail if the name exists, so this never writes into a file it did not
  // create.
  UniqueFd fd(::open(system_path(temporary), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) throw_last_os_error();  // nothing of ours to remove: the name may be another's
  try {
    {
      // The mode passed to `open` is reduced by the process umask; this sets exactly 0600.
      if (::fchmod(fd.get(), 0600) != 0) throw_last_os_error();
      write_all(fd.get(), bytes);
      // The contents must reach the disk before the rename, or a crash could leave the final name
      // pointing at incomplete data.
      if (::fsync(fd.get()) != 0) throw_last_os_error();
      fd.reset();
    }
    if (::rename(system_path(temporary), system_path(path)) != 0) throw_last_os_error();
    // If this throws, the rename has already happened: `path` holds the new record and there is no
    // temporary file left to unlink.
    sync_task_directory(path.parent_path());
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

boost::asio::awaitable<void> save_delegated_task(std::filesystem::path path, Json task) {
  // Named first: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto save = [path = std::move(path), task = std::move(task)] { save_delegated_task_now(path, task); };
  // The closure owns its path and its JSON, so the pool works on copies that no other code changes
  // meanwhile.
  co_await run_blocking(std::move(save));
}

// An empty `findings` array is a valid report; a single malformed finding rejects the whole
// report.
bool check_delegated_report(const Json& report) {
  if (!report.is_object() || !json_member(report, "summary").is_string()) return false;
  const Json& findings = json_member(report, "findings");
  if (!findings.is_array()) return false;
  for (const Json& finding : findings) {
    if (!finding.is_object()) return false;
    for (const char* key : {"id", "title", "body", "path"}) {
      if (!json_member(finding, key).is_string()) return false;
    }
    if (!is_number(json_find(finding, "line"))) return false;
    const Json& severity = json_member(finding, "severity");
    if (severity != "critical" && severity != "high" && severity != "medium" && severity != "low") return false;
  }
  return true;
}

bool validate_saved_delegated_task(const Json& task) {
  if (!task.is_object()) return false;
  for (const char* key : {"id", "task", "createdAt"}) {
    if (!json_member(task, key).is_string()) return false;
  }
  const std::string& id = task["id"].get_ref<const std::string&>();
  // An id is also used to form the task's file path, so only lowercase hex digits pass: "3fa9" is
  // accepted, "3FA9" and "../x" are not.
  if (id.empty() || id.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  const Json& state = json_member(task, "state");
  if (state != kTaskQueued && state != kTaskRunning && state != kTaskPaused && state != kTaskCompleted &&
      state != kTaskSuperseded) {
    return false;
  }
  if (!valid_settings(json_member(task, "settings"))) return false;
  auto text = [](const Json& v) { return v.is_string(); };
  // These keys may be missing, but null is refused, so code that clears one has to remove it
  // rather than set it to null.
  for (const char* key : {"session", "error", "errorKind", "diagnostic", "replaces", "replacement", "updatedAt"}) {
    if (!optional_key(task, key, text)) return false;
  }
  auto number = [](const Json& v) { return v.is_number(); };
  for (const char* key : {"operatorResumeEpoch", "consecutiveFailures", "outputFailures", "nextAttemptAt"}) {
    if (!optional_key(task, key, number)) return false;
  }
  if (!optional_key(task, "requiresOperator", [](const Json& v) { return v.is_boolean(); })) return false;
  bool history = optional_key(task, "settingsHistory", [](const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& entry : v) {
      if (!valid_history_entry(entry)) return false;
    }
    return true;
  });
  // The report is checked whatever the state is, and a completed task without a report still
  // passes.
  return history && optional_key(task, "report", check_delegated_report);
}

bool has_usable_session(const Json& task) {
  const Json& session = json_member(task, "session");
  return session.is_string() && !session.get_ref<const std::string&>().empty();
}

}  // namespace tarv
