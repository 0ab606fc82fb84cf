// Runs this test program in a network namespace of its own where it may (as root): the fixed
// redirect port 3000 is then the program's alone, whatever else runs on the machine (another
// checkout's tests, a sign-in in a real window). Elsewhere it runs as it is, and the port3000 resource
// lock keeps it apart from the tests of its own run. Done before main, while the program has one
// thread only.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return up;
}

[[maybe_unused]] const bool own_network = [] {
  if (::geteuid() != 0) return false;
  const int shared = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (shared < 0) return false;
  bool own = ::unshare(CLONE_NEWNET) == 0;
  if (own && !loopback_up()) {
    // Back to the machine's network: the tests still run, beside whatever else binds the port.
    own = false;
    if (::setns(shared, CLONE_NEWNET) != 0) std::perror("setns back to the machine's network");
  }
  ::close(shared);
  if (!own) std::fputs("note: no network namespace of its own; port 3000 is the machine's\n", stderr);
  return own;
}();

}  // namespace
