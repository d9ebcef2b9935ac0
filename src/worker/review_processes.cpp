#include "worker/review_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "async/blocking_pool.hpp"
#include "async/sleep.hpp"
#include "output/command_text.hpp"
#include "provider/codex_environment.hpp"
#include "util/error.hpp"
#include "util/home.hpp"
#include "util/json_file.hpp"
#include "util/os_error.hpp"
#include "util/process_identity.hpp"
#include "worker/worker_context.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace tarv {
namespace {

using namespace asio::experimental::awaitable_operators;

// Far above what Codex is given; a larger block is not read at all.
constexpr std::size_t kMaxEnvironmentRead = 1024 * 1024;

Json review_process_json(const std::vector<ProcessTree::Identity>& processes) {
  Json list = Json::array();
  for (const auto& process : processes) {
    list.push_back(Json{{"pid", process.pid}, {"start", std::to_string(process.start_time)}});
  }
  return Json{{"processes", std::move(list)}};
}

std::optional<ProcessTree::Identity> recorded_identity(const Json& entry) {
  const auto pid = json_uint_in_range(json_member(entry, "pid"), 1, 2147483647);
  const Json& start = json_member(entry, "start");
  if (!pid || !start.is_string()) return std::nullopt;
  const std::string& text = start.get_ref<const std::string&>();
  std::uint64_t start_time = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), start_time);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return ProcessTree::Identity{static_cast<pid_t>(*pid), start_time};
}

// end_process_tree for a race: a failure (no /proc to read) ends the branch
// as an end would, since a throwing branch would leave the race waiting.
asio::awaitable<void> end_recorded_processes(ProcessTree& tree, std::chrono::steady_clock::time_point deadline) {
  try {
    co_await end_process_tree(tree, deadline);
  } catch (const Error&) {
    tree.kill();
  }
}

// Whether `path` is `dir` or lies below it, compared by path elements.
bool path_within(const fs::path& path, const fs::path& dir) {
  auto inside = path.begin();
  for (auto part = dir.begin(); part != dir.end(); ++part, ++inside) {
    if (part->empty()) continue;  // a trailing separator
    if (inside == path.end() || *inside != *part) return false;
  }
  return true;
}

// The value of the first `name`= entry of a NUL-separated environment block,
// as getenv would find it.
std::optional<std::string_view> environment_value(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\0');
    const std::string_view entry = block.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    if (end == std::string_view::npos) break;
    block.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The real user id of the process (the first of the "Uid:" line of its
// status), or none when it cannot be read.
std::optional<uid_t> process_real_uid(std::uint32_t pid) {
  const auto status = read_process_file(pid, "status", 64 * 1024);
  if (!status) return std::nullopt;
  const std::size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  const char* at = status->data() + line + 5;
  const char* end = status->data() + status->size();
  while (at != end && (*at == '\t' || *at == ' ')) ++at;
  uid_t uid = 0;
  if (std::from_chars(at, end, uid).ec != std::errc()) return std::nullopt;
  return uid;
}

// The facts of a running process, none when it has ended or is not readable.
// Its environment is read only when its user and directory fit the marks, so
// that the scan reads no other process's.
std::optional<ProcessFacts> process_facts(std::uint32_t pid, const ReviewCodexMarks& marks) {
  const std::optional<uid_t> uid = process_real_uid(pid);
  if (!uid) return std::nullopt;
  std::error_code error;
  // The kernel names the working directory by its real path.
  fs::path cwd = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", error);
  if (error) return std::nullopt;
  ProcessFacts facts{*uid, std::move(cwd), std::nullopt};
  if (facts.real_uid != marks.uid || !path_within(facts.cwd, marks.reviews)) return facts;
  if (const auto environment = read_process_file(pid, "environ", kMaxEnvironmentRead)) {
    if (const auto home = environment_value(*environment, "HOME")) facts.home_variable = std::string(*home);
  }
  return facts;
}

// The Codex processes of an earlier run's reviews that the record missed:
// it follows the tree only now and then, and Codex's launcher starts the
// real program in a child that does not die with the worker, so a kill soon
// after a review started leaves a Codex that still writes the review's
// session. Whatever of the home is left (the provider home may have been
// removed since), such a process still works in a review directory with the
// HOME it was given; before the first lease no review of this run has
// started, so every such process is an earlier run's.
std::vector<ProcessTree::Identity> unrecorded_review_codex(const fs::path& home) {
  std::vector<ProcessTree::Identity> found;
  const ReviewCodexMarks marks = review_codex_marks(home, ::getuid());
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw_last_os_error();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    const auto facts = process_facts(static_cast<std::uint32_t>(pid), marks);
    if (!facts || !is_review_codex(*facts, marks)) continue;
    const auto start = process_start_time(static_cast<std::uint32_t>(pid));
    std::uint64_t start_time = 0;
    if (!start || std::from_chars(start->data(), start->data() + start->size(), start_time).ec != std::errc()) {
      continue;
    }
    found.push_back(ProcessTree::Identity{static_cast<pid_t>(pid), start_time});
  }
  ::closedir(dir);
  return found;
}

void remove_review_process_record(const fs::path& file) {
  if (::unlink(system_path(file)) != 0 && errno != ENOENT) throw OsError(errno, " at " + file.string());
}

}  // namespace

ReviewCodexMarks review_codex_marks(const fs::path& home, uid_t uid) {
  return ReviewCodexMarks{uid, comparable_path(to_absolute_path(home) / "reviews"),
                          comparable_path(codex_provider_home(home))};
}

bool is_review_codex(const ProcessFacts& facts, const ReviewCodexMarks& marks) {
  if (facts.real_uid != marks.uid || !path_within(facts.cwd, marks.reviews) || !facts.home_variable) return false;
  return comparable_path(fs::path(*facts.home_variable)) == marks.provider_home;
}

std::vector<ProcessTree::Identity> read_review_process_record(const fs::path& home) {
  const fs::path file = home / kReviewProcessesFile;
  const std::optional<Json> record = read_json_file(file);
  std::vector<ProcessTree::Identity> processes;
  if (!record) return processes;
  const Json& list = json_member(*record, "processes");
  if (!list.is_array()) throw Error(fmt::format("Invalid review process record {}", file.string()));
  for (const Json& entry : list) {
    const auto identity = recorded_identity(entry);
    if (!identity) throw Error(fmt::format("Invalid review process record {}", file.string()));
    processes.push_back(*identity);
  }
  return processes;
}

asio::awaitable<std::size_t> stop_recorded_review_processes(fs::path home, std::chrono::milliseconds grace,
                                                            CancellationToken cancel) {
  auto held = [home] {
    std::vector<ProcessTree::Identity> processes = read_review_process_record(home);
    for (const ProcessTree::Identity& process : unrecorded_review_codex(home)) {
      if (std::find(processes.begin(), processes.end(), process) == processes.end()) processes.push_back(process);
    }
    return std::make_shared<ProcessTree>(processes);
  };
  std::shared_ptr<ProcessTree> tree = co_await run_blocking(std::move(held));
  const std::size_t found = tree->running_members().size();
  if (found > 0) {
    tree->signal(SIGINT);
    auto ended = end_recorded_processes(*tree, std::chrono::steady_clock::now() + grace);
    auto stopped = cancel.cancelled();
    const auto first = co_await (std::move(ended) || std::move(stopped));
    if (first.index() == 1) co_await end_recorded_processes(*tree, std::chrono::steady_clock::now());
  }
  // Named: g++ 12 destroys a lambda temporary in a co_await expression twice.
  auto remove = [home] { remove_review_process_record(home / kReviewProcessesFile); };
  co_await run_blocking(std::move(remove));
  co_return found;
}

void ReviewProcessRecord::update() {
  if (tree_) {
    tree_->refresh();
  } else {
    tree_.emplace(::getpid());
  }
  tree_->prune();
  std::vector<ProcessTree::Identity> running = tree_->running_members();
  if (running == written_) return;
  if (running.empty()) {
    remove_review_process_record(file_);
  } else {
    write_json_file(file_, review_process_json(running));
  }
  written_ = std::move(running);
}

asio::awaitable<void> watch_review_processes(std::shared_ptr<WorkerContext> context) {
  const CancellationToken shutdown = context->shutdown;
  try {
    co_await stop_recorded_review_processes(context->home, context->timing.earlier_review_stop_grace, shutdown);
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("Processes of earlier reviews could not be stopped: {}", e.what()));
  }
  context->earlier_reviews_stopped.finish();

  std::shared_ptr<ReviewProcessRecord> record = context->process_record;
  for (;;) {
    Notify::Notified changed = context->state_changed.notified();
    bool active = false;
    {
      auto guard = co_await context->state_mutex.lock();
      active = !context->state.active.empty();
    }
    if (shutdown.is_cancelled()) co_return;
    if (active || !record->empty()) {
      try {
        auto update = [record] { record->update(); };
        co_await run_blocking(std::move(update));
      } catch (const std::exception&) {
        // Tried again at the next look; the reviews go on meanwhile.
      }
    }
    if (!active && record->empty()) {
      co_await (changed.wait() || shutdown.cancelled());
    } else {
      co_await sleep_unless_cancelled(context->timing.review_process_interval, shutdown);
    }
  }
}

asio::awaitable<void> finish_review_process_record(std::shared_ptr<WorkerContext> context) {
  std::shared_ptr<ReviewProcessRecord> record = context->process_record;
  auto update = [record] { record->update(); };
  try {
    co_await run_blocking(std::move(update));
  } catch (const std::exception& e) {
    write_stderr_line(fmt::format("The review process record could not be updated: {}", e.what()));
  }
}

}  // namespace tarv
