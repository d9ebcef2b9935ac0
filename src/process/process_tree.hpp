// The processes that a child started, and what they started in turn, found
// through /proc (Linux only) by their parent links, whatever process group
// they moved to. Each member is held by a pidfd taken while it was seen as a
// descendant, and its start time is checked after the pidfd was opened, so a
// signal never reaches a process that merely reused a member's id.
//
// A member whose parent ends is reparented out of sight, unless the tree's
// root is a child subreaper (become_child_subreaper): follow the tree before
// its members are stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <csignal>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/unique_fd.hpp"

namespace tarv {

class ProcessTree {
 public:
  // A process as /proc/{pid}/stat names it: its id and start time.
  struct Identity {
    pid_t pid;
    std::uint64_t start_time;
    auto operator<=>(const Identity&) const = default;
  };

  // Follows the descendants of `root`, which must be the calling process or
  // a child of it that was not yet reaped. `root` itself is a member unless
  // it is the calling process. Finds the descendants present now.
  explicit ProcessTree(pid_t root);
  // Follows the recorded processes that still run with the recorded start
  // time (whoever their parent is now), and their descendants.
  explicit ProcessTree(const std::vector<Identity>& recorded);
  ProcessTree(ProcessTree&&) = default;

  // Adds the processes started since by members (or the root) that still run.
  void refresh();
  // True when every member has ended (an unreaped one counts as ended).
  bool ended() const;
  // SIGKILL to every member still running.
  void kill() const { signal(SIGKILL); }
  void signal(int number) const;
  std::size_t size() const { return members_.size(); }
  // Lets go of the members that have ended.
  void prune();
  // The members still running, in order.
  std::vector<Identity> running_members() const;

 private:
  struct Member {
    pid_t pid;
    std::uint64_t start_time;
    UniqueFd pidfd;
  };
  bool running(const Member& member) const;
  void hold(pid_t pid, std::uint64_t start_time);

  pid_t root_;
  std::vector<Member> members_;
};

// Follows `tree` until every member has ended or `deadline` passes; then
// sends SIGKILL to the members left, again to any that appear, until all
// have ended (at most two seconds more). True when nothing was left to kill.
boost::asio::awaitable<bool> end_process_tree(ProcessTree& tree, std::chrono::steady_clock::time_point deadline);

// Orphans among the calling process's descendants are reparented to it
// rather than to init, so ProcessTree(getpid()) keeps finding them; they are
// reaped once they end (own_children.hpp). Throws OsError when the system
// refuses.
void become_child_subreaper();

}  // namespace tarv
