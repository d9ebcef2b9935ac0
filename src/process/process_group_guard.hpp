// ProcessGroupGuard: held by every owner of a non-interactive child from its
// spawn on. While live and armed, dropping it sends SIGKILL to the child's
// whole process group, so that no descendant outlives an abandoned child.
#pragma once

#include <sys/types.h>

#include <utility>

namespace tarv {

class ProcessGroupGuard {
 public:
  // `armed` exactly when the child leads a process group of its own (id `pgid`).
  ProcessGroupGuard(pid_t pgid, bool armed) : pgid_(pgid), armed_(armed) {}
  ProcessGroupGuard(ProcessGroupGuard&& other) noexcept
      : pgid_(other.pgid_), armed_(other.armed_), live_(std::exchange(other.live_, false)) {}
  ProcessGroupGuard& operator=(ProcessGroupGuard&&) = delete;
  ~ProcessGroupGuard() { consume(); }

  pid_t pgid() const { return pgid_; }
  bool armed() const { return armed_; }
  bool live() const { return live_; }

  // Sends `signal` to the group when armed (the result is ignored: an empty
  // group and a refusal end the same way). The guard stays live.
  void signal_group(int signal) const;

  // The final kill: SIGKILL to the group when armed; the guard is no longer live.
  void consume();
  // After a run that ended well: the group is left alone from now on.
  void disarm() { armed_ = false; }

 private:
  pid_t pgid_;
  bool armed_;
  bool live_ = true;
};

}  // namespace tarv
