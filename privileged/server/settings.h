// The helper's addresses: where it serves PrivilegedService, where the DNS proxy listens and which
// resolver it forwards to; and its own state folder. All four can be overridden from the environment.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_privileged {

inline constexpr const char* kGrpcAddrVariable = "VANTREL_PRIVILEGED_GRPC_ADDR";
inline constexpr const char* kDefaultGrpcAddr = "127.0.0.1:50053";
inline constexpr const char* kDnsBindVariable = "VANTREL_DNS_BIND_ADDR";
inline constexpr const char* kDefaultDnsBind = "127.0.0.1:53";
inline constexpr const char* kDnsUpstreamVariable = "VANTREL_DNS_UPSTREAM";
// A public resolver on port 53 (ours to choose): Quad9's filtering-free-of-logging anycast address.
inline constexpr const char* kDefaultDnsUpstream = "9.9.9.9:53";
// The helper's own state (what it keeps across its restarts), under the system-wide state.
inline constexpr const char* kStateDirVariable = "VANTREL_HELPER_STATE_DIR";
inline constexpr const char* kDefaultStateDir = "/var/lib/vantrel/helper";

// A socket address "a.b.c.d:port" or "[v6]:port"; host names are not resolved.
vantrel_runtime::Result<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);
std::string socket_address_text(const asio::ip::udp::endpoint& e);

struct HelperSettings {
  std::string grpc_addr_text;  // as set, untrimmed
  asio::ip::udp::endpoint dns_bind;
  asio::ip::udp::endpoint dns_upstream;
  std::vector<std::string> priming_names;  // the product's web domain
  std::filesystem::path state_dir;         // root's alone; made on first use
};

// The DNS addresses and the state folder from the environment (an unset or empty variable gives the
// default). An invalid value is an error naming the variable.
vantrel_runtime::Result<HelperSettings> settings_from_environment();

}  // namespace vantrel_privileged
