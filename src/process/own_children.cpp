#include "process/own_children.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/unique_fd.hpp"

namespace tarv {
namespace {

constexpr std::chrono::seconds kTrackedZombieRecheck{1};

class OwnChildren {
 public:
  static OwnChildren& get() {
    static auto* children = new OwnChildren;  // never destroyed: the reaper may still wait at exit
    return *children;
  }

  pid_t spawn(const std::function<pid_t()>& start) {
    std::lock_guard lock(mutex_);
    const pid_t pid = start();
    ++tracked_[pid];
    ++spawns_;
    changed_.notify_all();
    return pid;
  }

  void forget(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto found = tracked_.find(pid);
    if (found == tracked_.end()) return;
    if (--found->second == 0) tracked_.erase(found);
    changed_.notify_all();
  }

  void start_reaper() {
    std::lock_guard lock(mutex_);
    if (reaping_) return;
    std::thread([this] { reap_adopted(); }).detach();
    reaping_ = true;
  }

 private:
  // Waits, without reaping, until some child has ended; reaps it unless it is
  // tracked. A tracked one stays until its owner reaps it: meanwhile the
  // other children are looked at directly, once a second or on each change.
  void reap_adopted() {
    for (;;) {
      std::uint64_t spawns;
      {
        std::lock_guard lock(mutex_);
        spawns = spawns_;
      }
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
        if (errno != ECHILD) continue;
        // No child at all: an orphan can come only from a child started later.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return spawns_ != spawns; });
        continue;
      }
      std::unique_lock lock(mutex_);
      if (!tracked_.contains(info.si_pid)) {
        reap_now(info.si_pid);
        continue;
      }
      for (pid_t child : list_children()) {
        if (!tracked_.contains(child)) reap_now(child);
      }
      const pid_t waiting = info.si_pid;
      changed_.wait_for(lock, kTrackedZombieRecheck, [&] { return !tracked_.contains(waiting); });
    }
  }

  // Reaps the child if it has ended; nothing otherwise.
  static void reap_now(pid_t pid) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }

  // The program's children, from each thread's list in /proc (empty where
  // the system keeps none).
  static std::vector<pid_t> list_children() {
    std::vector<pid_t> children;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return children;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/children";
      UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file) continue;
      std::string text;
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(file.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
      const char* at = text.c_str();
      for (;;) {
        char* end = nullptr;
        const long pid = std::strtol(at, &end, 10);
        if (end == at) break;
        if (pid > 0) children.push_back(static_cast<pid_t>(pid));
        at = end;
      }
    }
    ::closedir(tasks);
    return children;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<pid_t, int> tracked_;  // a count: a reused id may be tracked anew before its old owner forgot it
  std::uint64_t spawns_ = 0;
  bool reaping_ = false;
};

}  // namespace

pid_t spawn_tracked_child(const std::function<pid_t()>& spawn) { return OwnChildren::get().spawn(spawn); }

void forget_tracked_child(pid_t pid) { OwnChildren::get().forget(pid); }

void start_adopted_child_reaper() { OwnChildren::get().start_reaper(); }

}  // namespace tarv
