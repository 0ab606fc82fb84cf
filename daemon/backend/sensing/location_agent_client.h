// The daemon's client of the per-user location agent: a fresh connection over the agent's Unix
// socket for every call. No socket file means the agent is not running (NoEndpoint), which callers
// treat as no answer rather than as an error; a socket file nobody listens on is a failure.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "location_agent.grpc.pb.h"

namespace vantrel_daemon_backend::location_agent_client {

inline constexpr std::chrono::seconds kGetFixDeadline{8};

struct NoEndpoint {};
struct Failed {
  std::string message;
};

struct Connected {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<vantrel_daemon_protobuf::LocationAgentService::Stub> stub;
};
// The caller's deadline passed while the dial waited for the agent to take the connection.
struct TimedOut {};
using ConnectOutcome = std::variant<Connected, NoEndpoint, Failed, TimedOut>;
using GetFixAnswer = std::variant<vantrel_daemon_protobuf::GetFixResponse, NoEndpoint, Failed>;

// Dials the agent's socket (blocking; the connection is handed to gRPC exactly once). Without a
// deadline the dial may wait as long as the agent keeps its queue full; never TimedOut.
ConnectOutcome connect();
// The same, giving up at `until` (TimedOut) while the agent does not take the connection.
ConnectOutcome connect_until(std::optional<std::chrono::system_clock::time_point> until);
// One GetFix under an 8 s deadline that covers dialling and the call (blocking).
GetFixAnswer get_fix_blocking(bool precise, std::chrono::milliseconds deadline = kGetFixDeadline);
// The same on `blocking` (a blocking pool), for coroutines.
asio::awaitable<GetFixAnswer> get_fix(asio::any_io_executor blocking, bool precise);

}  // namespace vantrel_daemon_backend::location_agent_client
