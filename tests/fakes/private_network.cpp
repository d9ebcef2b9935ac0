/*
 * Moves the calling thread into a fresh network namespace, going through a user namespace when the
 * plain call gets EPERM, then brings loopback up by an ioctl on a short-lived socket. The socket
 * has to be opened after the move, because a socket belongs to the namespace it was created in.
 */
#include "fakes/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv::test {

namespace {

void write_proc_file(const char* path, const std::string& text) {
  UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
  if (!fd || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw OsError(errno, std::string(" writing ") + path);
  }
}

}  // namespace

void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    if (errno != EPERM) throw OsError(errno, " entering a private network namespace");
    // Without root, a user namespace of our own grants the right to make one;
    // our ids map to themselves so files keep their owner.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // The kernel refuses CLONE_NEWUSER in a process with several threads, so an unprivileged
    // caller must come here before it starts any.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      throw OsError(errno, " entering a private network namespace (as an unprivileged user)");
    }
    // Without privileges the kernel accepts gid_map only once setgroups is denied, so this write
    // comes first.
    write_proc_file("/proc/self/setgroups", "deny");
    // Inside id, outside id, count: uid 1000 gives "1000 1000 1".
    write_proc_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    write_proc_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  // A new namespace has loopback down.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) throw OsError(errno, " opening a socket in the private network");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) throw OsError(errno, " reading the loopback flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) throw OsError(errno, " bringing loopback up");
}

}  // namespace tarv::test
