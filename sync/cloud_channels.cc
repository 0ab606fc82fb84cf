#include "sync/cloud_channels.h"

namespace vantrel_sync::client {

std::expected<CloudChannels::Channel, std::string> create_grpc_channel(EndpointConfig config) {
  auto channel = grpc::CreateCustomChannel(config.target, config.credentials, config.args);
  if (!channel)
    return std::unexpected("invalid sync endpoint: gRPC made no channel for " + config.endpoint.url);
  return channel;
}

CloudChannels::CloudChannels() : CloudChannels(&create_grpc_channel) {}

CloudChannels::CloudChannels(Factory factory, Configure configure)
    : factory_(std::move(factory)), configure_(std::move(configure)) {
  if (!configure_)
    configure_ = [](std::string_view endpoint) {
      return cloud_endpoint(endpoint, kKeepAliveInterval, kKeepAliveTimeout);
    };
}

std::expected<CloudChannels::Channel, std::string> CloudChannels::channel(std::string_view endpoint) {
  {
    // The text of the last call names the same normalised endpoint again (normalising is pure): its
    // channel, when still cached, is found without normalising.
    std::lock_guard lock(mutex_);
    if (last_text_ && *last_text_ == endpoint) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == last_url_) {
          entries_.splice(entries_.end(), entries_, it);
          return entries_.back().second;
        }
      }
    }
  }
  auto normalized = normalize_cloud_endpoint(endpoint);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // Held across the construction too, so two first callers of one endpoint make one channel.
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == normalized->url) {
      entries_.splice(entries_.end(), entries_, it);
      last_text_ = std::string(endpoint);
      last_url_ = normalized->url;
      return entries_.back().second;
    }
  }
  auto config = configure_(endpoint);
  if (!config) return std::unexpected(std::move(config.error()));
  auto made = factory_(std::move(*config));
  if (!made) return std::unexpected(std::move(made.error()));
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.emplace_back(normalized->url, *made);
  last_text_ = std::string(endpoint);
  last_url_ = normalized->url;
  return *made;
}

std::vector<std::string> CloudChannels::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, _] : entries_) out.push_back(k);
  return out;
}

CloudChannels& cloud_channels() {
  static CloudChannels* channels = new CloudChannels();  // lives to the end of the process
  return *channels;
}

}  // namespace vantrel_sync::client
