/*
 * Loads a review's delegated task records from disk, keeps them in shared state and ends their
 * runs at shutdown. Loading repairs records left by an earlier process and applies a newer
 * operator resume before the state is handed out. Later changes go through change_and_save_task,
 * which writes the file before updating the map, so that memory does not run ahead of disk.
 * Shutdown raises the stopping flag, cancels the active runs and waits on their completion
 * signals; stop_delegated_reviews then ends the remaining descendant processes within the same
 * deadline.
 */
#include "delegation/delegation_state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "async/blocking_pool.hpp"
#include "async/sleep.hpp"
#include "delegation/task_file.hpp"
#include "process/process_tree.hpp"
#include "util/atomic_file.hpp"
#include "util/bounded_read.hpp"
#include "util/error.hpp"
#include "util/failure_kinds.hpp"
#include "util/os_error.hpp"
#include "util/time.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kDefaultConcurrency = 8;
constexpr std::chrono::seconds kRecordAfterKill{2};
// Equals 2305843009213693951; a larger limit in the settings makes loading fail before the
// semaphore is built.
constexpr std::uint64_t kMaxConcurrency = (std::uint64_t{1} << 61) - 1;

// The id becomes a directory name under reviews, so dots and slashes are refused: an id such as
// ../x would lead out of that directory.
bool valid_review_id(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The stem of a task file name, or empty for anything else.
std::string task_file_stem(const std::string& name) {
  // The name 3fa9.json gives 3fa9, while .json, 3FA9.json and 3fa9.json.tmp give an empty stem and
  // are skipped by the loader.
  if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) return {};
  std::string stem = name.substr(0, name.size() - 5);
  if (stem.empty() || stem.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return stem;
}

std::uint64_t uint_or_zero(const Json& value) {
  return json_is_non_negative_integer(value) ? value.get<std::uint64_t>() : 0;
}

Json model_and_effort(const Json& source) {
  const Json* model = json_find(source, "model");
  const Json* effort = json_find(source, "effort");
  // Both keys are present in the result, with null for a missing value, so two results can be
  // compared with json_equal.
  return Json{{"model", model != nullptr ? *model : Json()}, {"effort", effort != nullptr ? *effort : Json()}};
}

// Repairs an interrupted run and applies an operator resume; true when the
// record changed.
bool bring_up_to_date(Json& task, std::uint64_t resume_epoch, const Json& review_settings) {
  bool changed = false;
  // No run of this state has started while its files are being loaded, so a record that says
  // running was left by an interrupted one. Pausing it first also lets the resume step below treat
  // it as paused.
  if (task["state"] == kTaskRunning) {
    task["state"] = kTaskPaused;
    json_set(task, "errorKind", failure_kind::kInterrupted);
    changed = true;
  }
  // A missing epoch counts as 0. With 1 in the record and 2 in the job, the resume is applied and
  // 2 is stored, so loading again with the same job does nothing here.
  if (uint_or_zero(json_member(task, "operatorResumeEpoch")) < resume_epoch) {
    json_set(task, "operatorResumeEpoch", resume_epoch);
    changed = true;
    // Tasks in other states get the new epoch but keep their counters and settings.
    if (task["state"] == kTaskPaused || task["state"] == kTaskQueued) {
      json_set(task, "requiresOperator", false);
      json_set(task, "consecutiveFailures", 0);
      json_set(task, "outputFailures", 0);
      json_remove_member(task, "nextAttemptAt");
      Json next = resolve_subagent_model(review_settings);
      Json previous = model_and_effort(task["settings"]);
      // The history gains an entry when the model or effort really changes, and it is written
      // before the settings are replaced.
      if (!json_equal(previous, next)) {
        if (!task.contains("settingsHistory")) json_set(task, "settingsHistory", Json::array());
        task["settingsHistory"].push_back(Json{{"resumeEpoch", resume_epoch},
                                               {"changedAt", now_rfc3339()},
                                               {"previous", std::move(previous)},
                                               {"next", next}});
        task["settings"]["model"] = next["model"];
        task["settings"]["effort"] = next["effort"];
      }
    }
  }
  return changed;
}

// Steps run on the blocking pool: the directory, then every task file.
std::map<std::string, Json> load_task_files(const std::filesystem::path& tasks_dir, std::uint64_t resume_epoch,
                                            const Json& review_settings) {
  std::map<std::string, Json> tasks;
  std::error_code ec;
  std::filesystem::directory_iterator entries(tasks_dir, ec);
  if (ec) throw OsError(ec.value());
  for (; entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    if (ec) throw OsError(ec.value());
    const std::string name = entries->path().filename().string();
    const std::string stem = task_file_stem(name);
    if (stem.empty()) continue;
    const std::filesystem::path path = tasks_dir / name;
    const std::optional<std::string> text = read_file_bounded(path, kStateFileLimit);
    if (!text) throw OsError(ENOENT);
    Json task = parse_json(*text);
    // The file name must agree with the id inside, because the stem becomes the map key and
    // task_path builds the file name from that key.
    if (!validate_saved_delegated_task(task) || task["id"] != stem) {
      throw Error("Invalid saved delegated task: " + name);
    }
    // Unchanged records are not rewritten, so they keep their updatedAt.
    if (bring_up_to_date(task, resume_epoch, review_settings)) {
      json_set(task, "updatedAt", now_rfc3339());
      save_delegated_task_now(path, task);
    }
    tasks.emplace(stem, std::move(task));
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop. Without this
  // test a partial listing would pass for a complete one.
  if (ec) throw OsError(ec.value());
  return tasks;
}

}  // namespace

Json resolve_subagent_model(const Json& settings) {
  const Json& subagents = json_member(settings, "subagents");
  if (json_member(subagents, "mode") == "configured") return model_and_effort(subagents);
  return model_and_effort(settings);
}

asio::awaitable<DelegationStatePtr> load_delegation_state(Json context, DelegatedTurnRunner runner) {
  const Json* root = json_find(context, "root");
  if (root == nullptr || !root->is_string()) throw Error("Missing delegation root");
  const Json& job = json_member(context, "job");
  const Json* id = json_find(job, "id");
  if (id == nullptr || !id->is_string()) throw Error("Missing review ID");
  if (!valid_review_id(id->get<std::string>())) throw Error("Invalid review ID");

  std::filesystem::path tasks_dir =
      std::filesystem::path(root->get<std::string>()) / "reviews" / id->get<std::string>() / "tasks";
  auto make_directory = [&tasks_dir] {
    create_private_directories(tasks_dir);
    // Sets the mode even when the directory was already there with wider permissions.
    if (::chmod(system_path(tasks_dir), 0700) != 0) throw_last_os_error();
  };
  co_await run_blocking(std::move(make_directory));

  const std::uint64_t resume_epoch = uint_or_zero(json_member(job, "resumeEpoch"));
  const Json& settings = json_member(job, "settings");
  const Json& max_value = json_member(json_member(settings, "subagents"), "max");
  // The default applies when the value is missing or not a non-negative integer; an explicit 0 is
  // kept as 0.
  std::uint64_t max = json_is_non_negative_integer(max_value) ? max_value.get<std::uint64_t>() : kDefaultConcurrency;
  if (max > kMaxConcurrency) throw Error("Invalid delegated-task concurrency limit");

  Json review_settings = settings;
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the blocking call has finished.
  auto load = [&tasks_dir, resume_epoch, &review_settings] {
    return load_task_files(tasks_dir, resume_epoch, review_settings);
  };
  auto tasks = co_await run_blocking(std::move(load));
  auto state =
      std::make_shared<DelegationState>(std::move(context), std::move(tasks_dir), resume_epoch, max, std::move(runner));
  {
    std::lock_guard lock(state->lock);
    state->tasks = std::move(tasks);
  }
  co_return state;
}

asio::awaitable<bool> shutdown_delegation_state(DelegationStatePtr state, Clock::time_point deadline) {
  std::vector<CompletionReceiver> pending;
  {
    // Taking tool_lock first lets a tool call in progress finish, so its launch is either in
    // active_runs by now or comes later and can see stopping. Both locks are released at the end
    // of this block, before the waiting starts.
    auto tools = co_await state->tool_lock.lock();
    std::lock_guard lock(state->lock);
    state->stopping = true;
    for (auto& [id, run] : state->active_runs) {
      run.cancel.cancel();
      pending.push_back(run.done);
    }
  }
  if (deadline == Clock::time_point::max()) {
    for (auto& done : pending) co_await done.wait();
    co_return true;
  }
  for (auto& done : pending) {
    // Runs that have already finished are passed over, so they do not lose a race against a
    // deadline that has gone by.
    if (done.finished()) continue;
    auto ended = co_await (done.wait() || sleep_until(deadline));
    // Index 1 means that the sleep ended first, so at least this run had not signalled completion
    // in time.
    if (ended.index() == 1) co_return false;
  }
  co_return true;
}

asio::awaitable<void> stop_delegated_reviews(DelegationStatePtr state, std::chrono::milliseconds grace) {
  // One deadline covers both stages: with a grace of 5 seconds and runs that take 3 to stop, the
  // process tree has 2 left.
  const Clock::time_point deadline = Clock::now() + grace;
  co_await shutdown_delegation_state(state, deadline);
  // Codex starts the tool servers of a delegated review in process groups of
  // their own, so only the parent links lead to them.
  ProcessTree descendants(::getpid());
  const bool ended = co_await end_process_tree(descendants, deadline);
  // Waits again with a fresh limit of two seconds, since the first deadline may be used up and the
  // runs still have to record how they ended.
  if (!ended) co_await shutdown_delegation_state(state, Clock::now() + kRecordAfterKill);
}

Json find_delegated_task(DelegationState& state, const std::string& id) {
  std::lock_guard lock(state.lock);
  auto it = state.tasks.find(id);
  if (it == state.tasks.end()) throw Error("Unknown delegated task ID");
  return it->second;
}

asio::awaitable<Json> change_and_save_task(DelegationState& state, const std::string& id,
                                           std::function<void(Json&)> change) {
  // Held across the save, so two changes to a record cannot both start from the same old copy and
  // lose one of them.
  auto saving = co_await state.save_lock.lock();
  Json task = find_delegated_task(state, id);
  // Works on a copy: if change or the save throws, the record in the map stays as it was.
  change(task);
  json_set(task, "updatedAt", now_rfc3339());
  co_await save_delegated_task(state.task_path(id), task);
  std::lock_guard lock(state.lock);
  state.tasks[id] = task;
  co_return task;
}

}  // namespace tarv
