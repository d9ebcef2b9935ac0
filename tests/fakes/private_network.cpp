#include "fakes/private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace tarv::test {

void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) throw OsError(errno, " entering a private network namespace");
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
