/*
 * Signals a child's whole group through a negative id; live_ limits the final kill to one.
 */
#include "process/process_group_guard.hpp"

#include <csignal>

namespace tarv {

void ProcessGroupGuard::signal_group(int signal) const {
  if (armed_) ::kill(-pgid_, signal);
}

void ProcessGroupGuard::consume() {
  if (!live_) return;
  live_ = false;
  signal_group(SIGKILL);
}

}  // namespace tarv
