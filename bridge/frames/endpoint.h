// The frame endpoint: the frame producer and the codec together, for a party that serves add-ons in
// JSON directly. One JSON frame in gives the reply frames out and what to record about the add-on.
// One endpoint per add-on connection; synchronous, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/frames/codec.h"
#include "bridge/frames/producer.h"

namespace vantrel_bridge_frames::endpoint {

struct FrameReply {
  std::vector<std::string> frames;
  std::optional<producer::BridgeRecord> record;
};

class FrameEndpoint {
 public:
  explicit FrameEndpoint(std::uint64_t instance_id, std::size_t max_frame_bytes = codec::kMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes), producer_(instance_id) {}

  // A frame that does not decode gives no frames and no record.
  FrameReply receive_frame(std::string_view text, producer::BridgeHost& host);
  // The frames of the snapshot of new rules.
  std::vector<std::string> rules_changed(const producer::BridgeRules& rules);
  // One "daemonHeartbeat" frame.
  std::vector<std::string> heartbeat(std::uint64_t sent_at_ms) const;

  const producer::FrameProducer& producer() const { return producer_; }

 private:
  std::size_t max_frame_bytes_;
  producer::FrameProducer producer_;
};

}  // namespace vantrel_bridge_frames::endpoint
