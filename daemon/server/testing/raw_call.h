// A byte-level gRPC client for tests: sends any number of raw messages to any path and collects
// what comes back, so tests can send what a generated client never would (no message, two
// messages, undecodable bytes, a path outside the catalogue).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_daemon_server::testing {

struct RawResult {
  grpc::Status status;
  std::vector<std::string> messages;  // every response message, in order
};

struct RawOptions {
  std::chrono::milliseconds deadline{5000};
  std::optional<grpc_compression_algorithm> compression;
  std::multimap<std::string, std::string> metadata;
  // Read at most this many response messages, then cancel the call (for open-ended streams).
  std::optional<std::size_t> max_messages;
};

// Blocking. Writes `messages` in order, half-closes, reads every response message, and returns the
// final status (CANCELLED after max_messages).
RawResult raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                   const std::vector<std::string>& messages, const RawOptions& options = {});

}  // namespace vantrel_daemon_server::testing
