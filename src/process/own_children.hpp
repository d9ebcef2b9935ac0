// The children this program started and reaps itself (ChildProcess), told
// apart from the orphans a child subreaper adopts: those are reaped by a
// thread of their own, and a tracked child's exit status is never taken from
// its owner.
#pragma once

#include <sys/types.h>

#include <functional>

namespace tarv {

// Runs `spawn`, which starts one child and returns its id (or throws), and
// records that id as tracked before any adopted child is reaped, so that a
// child that ends at once is not taken for an orphan.
pid_t spawn_tracked_child(const std::function<pid_t()>& spawn);

// After the owner reaped its child (or gave up on it without reaping).
void forget_tracked_child(pid_t pid);

// From now on, every child that is not tracked is reaped as soon as it ends
// (by one thread for the whole program; later calls do nothing).
void start_adopted_child_reaper();

}  // namespace tarv
