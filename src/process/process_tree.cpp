#include "process/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/sleep.hpp"
#include "process/own_children.hpp"
#include "util/os_error.hpp"

namespace asio = boost::asio;

namespace tarv {
namespace {


constexpr std::size_t kMaxTreeMembers = 4096;  // each holds a descriptor
constexpr std::chrono::milliseconds kTreePollInterval{50};
constexpr std::chrono::milliseconds kTreeKillWait{2000};

struct TreeStat {
  pid_t ppid = 0;
  std::uint64_t start_time = 0;
};

// Parent and start time from /proc/{pid}/stat; none when the process is gone.
std::optional<TreeStat> tree_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(n));
  // The command name may hold anything, ")" included: the fields follow the last one.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string rest(text.substr(close + 1));
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  char state = 0;
  long long ppid = 0;
  unsigned long long start = 0;
  int fields = std::sscanf(rest.c_str(),
                           " %c %lld %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                           &state, &ppid, &start);
  if (fields != 3) return std::nullopt;
  return TreeStat{static_cast<pid_t>(ppid), start};
}

std::map<pid_t, TreeStat> list_tree_processes() {
  std::map<pid_t, TreeStat> processes;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) throw_last_os_error();
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    if (auto stat = tree_stat(static_cast<pid_t>(pid))) processes.emplace(static_cast<pid_t>(pid), *stat);
  }
  ::closedir(dir);
  return processes;
}

int open_tree_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool tree_member_ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;  // readable once it has exited; an error counts as ended
}

}  // namespace

ProcessTree::ProcessTree(pid_t root) : root_(root) {
  if (root != ::getpid()) {
    auto stat = tree_stat(root);
    UniqueFd pidfd(open_tree_pidfd(root));
    // The unreaped child keeps its id: no other process can hold it.
    if (stat && pidfd) members_.push_back(Member{root, stat->start_time, std::move(pidfd)});
  }
  refresh();
}

ProcessTree::ProcessTree(const std::vector<Identity>& recorded) : root_(0) {
  for (const Identity& process : recorded) {
    if (members_.size() >= kMaxTreeMembers) break;
    if (process.pid > 0 && process.pid != ::getpid()) hold(process.pid, process.start_time);
  }
  refresh();
}

void ProcessTree::hold(pid_t pid, std::uint64_t start_time) {
  UniqueFd pidfd(open_tree_pidfd(pid));
  if (!pidfd) return;  // gone
  // Checked after the pidfd was opened: a reused id shows another start time.
  auto now = tree_stat(pid);
  if (!now || now->start_time != start_time) return;
  members_.push_back(Member{pid, start_time, std::move(pidfd)});
}

void ProcessTree::prune() {
  std::erase_if(members_, [this](const Member& member) { return !running(member); });
}

std::vector<ProcessTree::Identity> ProcessTree::running_members() const {
  std::vector<Identity> found;
  for (const Member& member : members_) {
    if (running(member)) found.push_back(Identity{member.pid, member.start_time});
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool ProcessTree::running(const Member& member) const { return !tree_member_ended(member.pidfd.get()); }

void ProcessTree::refresh() {
  // Parents that may have children now: the calling process as the root, and
  // members that still run (each with its start time, as a child starts after
  // its parent).
  std::map<pid_t, std::uint64_t> parents;
  if (root_ == ::getpid()) parents.emplace(root_, 0);
  for (const Member& member : members_) {
    if (running(member)) parents.emplace(member.pid, member.start_time);
  }
  if (parents.empty()) return;
  std::map<pid_t, TreeStat> processes = list_tree_processes();
  bool added = true;
  while (added && members_.size() < kMaxTreeMembers) {
    added = false;
    for (const auto& [pid, stat] : processes) {
      if (parents.contains(pid) || pid == ::getpid()) continue;
      auto parent = parents.find(stat.ppid);
      if (parent == parents.end() || stat.start_time < parent->second) continue;
      bool known = false;
      for (const Member& member : members_) known = known || (member.pid == pid && member.start_time == stat.start_time);
      if (known) continue;
      UniqueFd pidfd(open_tree_pidfd(pid));
      if (!pidfd) continue;  // gone already
      // The id may have been taken anew between the listing and the pidfd.
      auto now = tree_stat(pid);
      if (!now || now->start_time != stat.start_time || now->ppid != stat.ppid) continue;
      members_.push_back(Member{pid, stat.start_time, std::move(pidfd)});
      parents.emplace(pid, stat.start_time);
      added = true;
      if (members_.size() >= kMaxTreeMembers) break;
    }
  }
}

bool ProcessTree::ended() const {
  for (const Member& member : members_) {
    if (running(member)) return false;
  }
  return true;
}

void ProcessTree::signal(int number) const {
  for (const Member& member : members_) {
    if (running(member)) ::syscall(SYS_pidfd_send_signal, member.pidfd.get(), number, nullptr, 0);
  }
}

asio::awaitable<bool> end_process_tree(ProcessTree& tree, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    tree.refresh();
    if (tree.ended()) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleep_for(std::min<std::chrono::milliseconds>(
        kTreePollInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
  }
  const std::chrono::steady_clock::time_point kill_deadline = std::chrono::steady_clock::now() + kTreeKillWait;
  for (;;) {
    tree.refresh();
    tree.kill();
    if (tree.ended() || std::chrono::steady_clock::now() >= kill_deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(10));
  }
}

void become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) throw_last_os_error();
  // Adopted orphans would otherwise stay zombies until this program ends.
  start_adopted_child_reaper();
}

}  // namespace tarv
