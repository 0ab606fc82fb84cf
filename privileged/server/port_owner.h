// Who holds a local port: for the log lines and the status of a helper whose own port is taken.
// Reads /proc/net/{tcp,tcp6,udp,udp6} of the helper's network namespace and the descriptors of
// /proc/<pid>/fd (all of them readable by root, which the helper is).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_privileged::port_owner {

// "pid 1234 (name)" of a process with a socket listening on `port` (any local address, IPv4 or
// IPv6); none when no listener is found or its process cannot be told.
std::optional<std::string> tcp_listener_of(std::uint16_t port);

// "pid 1234 (name)" of a process with a UDP socket bound to `port` or a TCP socket listening on
// it (any local address, IPv4 or IPv6): what keeps the DNS proxy off its port. None when no such
// socket is found or its process cannot be told.
std::optional<std::string> udp_or_tcp_holder_of(std::uint16_t port);

// The socket inodes listening on `port` in the text of one /proc/net/tcp or tcp6 table (its header
// line first).
std::vector<std::string> listening_inodes_in(const std::string& table, std::uint16_t port);

// The socket inodes bound to local `port` in the text of one /proc/net/udp or udp6 table (its header
// line first), whatever their state: a bound UDP socket is not "listening".
std::vector<std::string> bound_udp_inodes_in(const std::string& table, std::uint16_t port);

// Whether `address:port` can be bound for listening now (with SO_REUSEADDR, as the gRPC listener
// binds): nothing, or the system's error text.
vantrel_runtime::Result<void> probe_tcp_bind(const std::string& address, std::uint16_t port);

}  // namespace vantrel_privileged::port_owner
