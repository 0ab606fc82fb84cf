// The process-wide cache of cloud channels (part of vantrel_sync::client): at most four, one per
// normalised endpoint, least recently used evicted first. Every cloud call of a process takes its
// channel here, so all of them share at most four HTTP/2 connections.
//
// A channel connects lazily: making one does no network work. Its connection's background work runs
// on gRPC's own threads. Entries leave only by eviction.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/cloud_endpoint.h"

namespace vantrel_sync::client {

class CloudChannels {
 public:
  using Channel = std::shared_ptr<grpc::Channel>;
  // Builds a channel from its configuration (the real one creates a gRPC channel; tests record).
  using Factory = std::function<std::expected<Channel, std::string>(EndpointConfig config)>;
  // Configures an endpoint text (cloud_endpoint with the cache's keep-alive settings by default).
  using Configure = std::function<std::expected<EndpointConfig, std::string>(std::string_view endpoint)>;

  static constexpr std::size_t kCapacity = 4;
  static constexpr std::chrono::milliseconds kKeepAliveInterval{20'000};
  static constexpr std::chrono::milliseconds kKeepAliveTimeout{10'000};

  CloudChannels();
  explicit CloudChannels(Factory factory, Configure configure = {});
  CloudChannels(const CloudChannels&) = delete;
  CloudChannels& operator=(const CloudChannels&) = delete;

  // The channel of `endpoint`: the cached one (made the most recent), or a new one. Fails with the
  // normalisation or configuration text; the cache is then unchanged and no channel is made.
  std::expected<Channel, std::string> channel(std::string_view endpoint);

  // The keys (normalised URLs), least recently used first.
  std::vector<std::string> keys() const;

 private:
  Factory factory_;
  Configure configure_;
  mutable std::mutex mutex_;
  std::list<std::pair<std::string, Channel>> entries_;
  // The endpoint text of the last call that found or made a channel, and its normalised URL.
  std::optional<std::string> last_text_;
  std::string last_url_;
};

// CLOUD_CHANNELS: the process's one cache.
CloudChannels& cloud_channels();

// The real factory: grpc::CreateCustomChannel over the configuration.
std::expected<CloudChannels::Channel, std::string> create_grpc_channel(EndpointConfig config);

}  // namespace vantrel_sync::client
