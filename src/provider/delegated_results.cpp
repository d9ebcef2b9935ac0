/*
 * Loads the saved tasks of a run into a map keyed by id, then judges them in two passes. The first
 * looks for tasks that wait for the operator, the second follows replacements until a completed
 * task is found. The passes run in this order so that an operator problem is reported with its own
 * kind rather than as an unfinished inspection. A run without a tasks directory passes.
 */
#include "provider/delegated_results.hpp"

#include <map>
#include <set>
#include <system_error>

#include "provider/provider_error.hpp"
#include "util/failure_kinds.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"

namespace fs = std::filesystem;

namespace tarv {
namespace {

bool is_task_stem(const std::string& stem) {
  if (stem.empty()) return false;
  for (char c : stem) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Follows superseded tasks to their replacements. The visited set ends a cycle: if a1 names b2 and
// b2 names a1, the second visit to a1 returns false, as does a replacement that was not loaded.
bool chain_completes(const std::map<std::string, Json>& tasks, const std::string& start) {
  std::set<std::string> visited;
  std::string id = start;
  for (;;) {
    if (!visited.insert(id).second) return false;
    auto found = tasks.find(id);
    if (found == tasks.end()) return false;
    std::string state = json_str_field(found->second, "state");
    if (state == "completed") return true;
    if (state != "superseded") return false;
    id = json_str_field(found->second, "replacement");
  }
}

}  // namespace

void check_delegated_tasks_complete(const fs::path& run_dir) {
  fs::path dir = run_dir / "tasks";
  std::error_code ec;
  fs::directory_iterator entries(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw OsError(ec.value(), " at " + dir.string());
  std::map<std::string, Json> tasks;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    std::string name = entries->path().filename().string();
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    std::string stem = name.substr(0, name.size() - 5);
    if (!is_task_stem(stem)) continue;
    std::optional<Json> task = read_json_file(entries->path());
    if (!task || !json_member(*task, "id").is_string()) throw Error("Invalid saved delegated task");
    // Replacements are looked up by file stem, so the id inside must agree with it.
    if ((*task)["id"].get<std::string>() != stem) {
      throw provider_error(ProviderErrorKind::kOutput, "Invalid saved delegated task identity");
    }
    tasks.emplace(stem, std::move(*task));
  }
  // A failed increment also ends the loop, so the error has to be checked here or a partial
  // listing would pass for a full one.
  if (ec) throw OsError(ec.value(), " at " + dir.string());
  for (const auto& [id, task] : tasks) {
    // The state is not consulted, so a superseded task counts here too.
    if (json_member(task, "requiresOperator") != true) continue;
    std::string kind = json_str_field(task, "errorKind");
    if (kind == failure_kind::kAuth || kind == failure_kind::kQuota || kind == failure_kind::kConfig) {
      throw provider_error(*provider_error_kind_from_word(kind),
                           "A delegated inspection needs operator action before this review can finish.");
    }
  }
  // With 1a superseded by 2b, both pass once 2b is completed; while 2b has another unfinished
  // state, both fail.
  for (const auto& [id, task] : tasks) {
    if (!chain_completes(tasks, id)) {
      throw provider_error(ProviderErrorKind::kOutput,
                           "Delegated inspection is incomplete. Resume or explicitly restart paused tasks and "
                           "consolidate their complete results before returning the final review.");
    }
  }
}

}  // namespace tarv
