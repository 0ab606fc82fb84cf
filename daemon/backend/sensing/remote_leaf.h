// A remote leaf: a condition leaf whose value another of the user's devices decides and publishes
// through the cloud's signal stream. Each stream subscribes on its own; the first item of every
// subscription is Unknown, a definite value lapses to Unknown 90 s after the last signal that
// confirmed it, and every failure reads Unknown and subscribes again after a short, jittered wait
// (or the server's hint, at most 60 s).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/backend/sensing/condition_sensing.h"
#include "shared/runtime/channel.h"
#include "shared/runtime/clock.h"
#include "sync.pb.h"

namespace vantrel_daemon_backend::remote_leaf {

inline constexpr std::chrono::seconds kRemoteTtl{90};
inline constexpr std::chrono::seconds kResubscribeWait{5};
inline constexpr std::chrono::seconds kLongestHintedWait{60};

// One item of an open subscription: a signal, the stream's end (nothing), or its failure.
using SignalItem = std::expected<std::optional<vantrel_daemon_protobuf::Signal>, std::string>;
using Subscription = vantrel_runtime::ChannelReceiver<SignalItem>;
// Opens a subscription, or the error text of the failure (with the server's retry hint marked).
using Subscribe = std::function<asio::awaitable<std::expected<Subscription, std::string>>()>;

struct StreamDeps {
  Subscribe subscribe;
  vantrel_runtime::Clock* clock = nullptr;
  std::function<double()> jitter;  // in [0, 1)
  std::chrono::seconds ttl = kRemoteTtl;
};

std::unique_ptr<LeafStream> remote_leaf_stream(std::string condition_id, StreamDeps deps);

// The source the daemon installs: streams over the cloud's WatchSignals, live while a sync token is
// held.
class WatchSignalsLeafSource final : public RemoteLeafSource {
 public:
  WatchSignalsLeafSource(std::string device_id, StreamDeps deps, std::function<bool()> token_held)
      : device_id_(std::move(device_id)), deps_(std::move(deps)), token_held_(std::move(token_held)) {}
  std::string device_id() const override { return device_id_; }
  std::unique_ptr<LeafStream> remote_leaf(std::string condition_id) override {
    return remote_leaf_stream(std::move(condition_id), deps_);
  }
  bool relay_live() const override { return token_held_ && token_held_(); }

 private:
  std::string device_id_;
  StreamDeps deps_;
  std::function<bool()> token_held_;
};

}  // namespace vantrel_daemon_backend::remote_leaf
