// The kernel's word that this machine's network changed: a netlink socket subscribed to link,
// address and route changes, IPv4 and IPv6, of the calling thread's network namespace.
#pragma once

#include <utility>

#include "shared/runtime/error.h"

namespace vantrel_platform::network_changes {

enum class Drained { Nothing, Changed, Failed };

// The subscription; move-only, closes its socket when it goes.
class RouteChanges {
 public:
  // The socket subscribed; the error (with the system's reason) when it cannot be opened.
  static vantrel_runtime::Result<RouteChanges> open();
  RouteChanges() = default;
  RouteChanges(RouteChanges&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  RouteChanges& operator=(RouteChanges&& other) noexcept;
  RouteChanges(const RouteChanges&) = delete;
  RouteChanges& operator=(const RouteChanges&) = delete;
  ~RouteChanges();

  // Non-blocking, readable when changes wait.
  int fd() const { return fd_; }
  // Gives the socket up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

  // Reads every message waiting on `fd` (a socket from open, possibly released): whether one of
  // them told of a change. A queue that overflowed lost changes, which is a change too. Failed
  // leaves errno set.
  static Drained drain(int fd);

 private:
  explicit RouteChanges(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantrel_platform::network_changes
