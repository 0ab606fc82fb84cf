#include "platform/network_changes/network_changes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace vantrel_platform::network_changes {

vantrel_runtime::Result<RouteChanges> RouteChanges::open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return vantrel_runtime::fail(std::string("netlink socket: ") + std::strerror(errno));
  RouteChanges made(fd);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return vantrel_runtime::fail(std::string("netlink bind: ") + std::strerror(errno));
  return made;
}

RouteChanges& RouteChanges::operator=(RouteChanges&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RouteChanges::~RouteChanges() {
  if (fd_ >= 0) ::close(fd_);
}

Drained RouteChanges::drain(int fd) {
  std::array<char, 16384> buffer{};
  bool changed = false;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed ? Drained::Changed : Drained::Nothing;
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return Drained::Failed;
    }
    auto remaining = static_cast<std::size_t>(n);
    for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
      switch (h->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
          changed = true;
          break;
        default:
          break;
      }
    }
  }
}

}  // namespace vantrel_platform::network_changes
