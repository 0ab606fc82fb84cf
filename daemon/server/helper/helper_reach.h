// Whether the root helper holds what it enforces for this daemon (the DNS policy and the internet
// switch) right now, and, when it does not, the words that say so and how to start it.
//
// The daemon's heartbeat pings the helper every 10 s; `check` does not wait for it but pings at once
// (a heartbeat of its own, so a helper that has just started is re-stated at once), and answers by
// how that exchange went. A ping over the kept connection costs a loopback round trip.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/executor/privileged_client/client.h"

namespace vantrel_daemon_server::helper_reach {

struct HelperReach {
  bool reached = false;
  std::string reason;  // set when not reached: what is not enforced, why, and how to start the helper
  // Set when reached but its DNS proxy does not run: why (which program holds its port).
  std::optional<std::string> dns_proxy_fault;
};

// What the command that starts the helper depends on; each member read from the process by
// `this_process()`.
struct StartFacts {
  std::string helper_path;                    // the helper beside this executable, else its bare name
  std::string user;                           // the user the daemon runs as
  bool root = false;                          // the daemon runs as root
  std::optional<std::string> mtls_dir;        // VANTREL_MTLS_DIR as set
  std::optional<std::string> helper_address;  // VANTREL_PRIVILEGED_GRPC_ADDR as set
};
StartFacts this_process();

// The shell command that starts the helper for this daemon. A normal user gets it wrapped in
// `su -c '...'` (present on every Debian machine, unlike sudo), with VANTREL_INSTALL_USER naming the
// user whose daemon may use it; root gets it as is. Every word is quoted for the shell.
std::string start_command(const StartFacts& facts);

// The text of an unreached helper: its error, then the command in backquotes (the page shows it
// as a command to copy).
std::string unreached_reason(std::string_view error, const StartFacts& facts);

// The helper's state now (see above). Runs on the daemon's runtime.
asio::awaitable<HelperReach> check(vantrel_daemon_executor::privileged_client::PrivilegedClient& helper,
                                   StartFacts facts);

}  // namespace vantrel_daemon_server::helper_reach
