// The exec gate: a root service outside this system that refuses to start the applications it is
// given. It serves `SetAppBlacklist` and `Ping` on a Unix socket and writes a one-line status file.
// This layer holds what the daemon needs of it: a connection to its socket that names the user
// serving it, and the facts of the host the gate's status report is decided from.
//
// This machine has no facility for such a gate: the host facts of linux_gate_host() list no gate
// extension, so the report says the gate is not set up, and the push finds no socket and sends
// nothing. The fake gate server (fake_gate_server.h) stands in for a gate in tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shared/runtime/error.h"

namespace vantrel_platform::exec_gate {

namespace fs = std::filesystem;

inline constexpr std::string_view kSocketPath = "/var/run/vantrel-execgate.sock";
inline constexpr std::string_view kStatusPath = "/var/run/vantrel-execgate.status";

// An open socket descriptor, closed with its owner unless released.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A connected stream to the gate and the user id of the process on the other end, as the kernel
// recorded it when the gate created its socket (SO_PEERCRED); no process can claim another's.
struct GateSocket {
  Socket socket;
  uid_t peer_uid = 0;
};

// Connects a Unix stream socket to `path`; the error names the path and the cause.
vantrel_runtime::Result<GateSocket> connect_gate(const fs::path& path);

// The user id of the peer of a connected Unix socket; none when the kernel cannot tell.
std::optional<uid_t> peer_uid(int fd);

// What the gate's status report is decided from.
struct HostFacts {
  // The operating system's version text; empty when unknown (never "too old" then).
  std::string os_version;
  // Whether the protected installation that the gate is set up with is present.
  bool guard_installed = false;
  // The host's listing of system extensions, as its tool prints it; none when the host has no
  // such facility (the gate then counts as not found).
  std::optional<std::string> extension_listing;
  // The gate's status file, whole; none when it cannot be read.
  std::optional<std::string> status_text;
  // Whether a connection to the gate's socket succeeds.
  bool answering = false;
};

class GateHost {
 public:
  virtual ~GateHost() = default;
  // Reads every fact anew. Never fails: an unreadable fact is folded into its value.
  virtual HostFacts read() = 0;
};

// This machine: no version the gate's rules know, no guard, no extension facility; the status file
// and the socket are looked at where a gate would put them.
std::unique_ptr<GateHost> linux_gate_host(fs::path status_path = fs::path(kStatusPath),
                                          fs::path socket_path = fs::path(kSocketPath));

// Answers the facts it is given.
class FakeGateHost final : public GateHost {
 public:
  explicit FakeGateHost(HostFacts facts) : facts_(std::move(facts)) {}
  HostFacts read() override { return facts_; }
  HostFacts facts_;
};

}  // namespace vantrel_platform::exec_gate
