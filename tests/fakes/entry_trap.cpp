/*
 * Watches one directory through inotify and sends SIGSTOP to a process when a new name there
 * starts with the wanted prefix. The watch is placed in the constructor and events queue in the
 * kernel, so an entry made before stop_at_entry is called is still found.
 */
#include "fakes/entry_trap.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarv::test {

EntryTrap::EntryTrap(const std::filesystem::path& dir, std::string prefix)
    : dir_(dir), prefix_(std::move(prefix)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot watch " + dir.native());
  }
}

EntryTrap::~EntryTrap() { ::close(fd_); }

std::filesystem::path EntryTrap::stop_at_entry(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  alignas(inotify_event) char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd ready{fd_, POLLIN, 0};
    // A timeout, an interrupted poll or a failed read goes back to the top, where the time left is
    // worked out anew, so retries do not extend the deadline.
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.starts_with(prefix_)) {
        ::kill(pid, SIGSTOP);
        return dir_ / name;
      }
    }
  }
}

}  // namespace tarv::test
