#include "bridge/frames/endpoint.h"

#include "bridge/frames/bridge_log.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_bridge_frames::endpoint {

namespace {
constexpr std::string_view kTarget = "vantrel_bridge_frames::endpoint";
namespace bl = bridge_log;
}  // namespace

FrameReply FrameEndpoint::receive_frame(std::string_view text, producer::BridgeHost& host) {
  FrameReply out;
  auto event = codec::client_event_from_json(text);
  if (!event) return out;
  auto received = producer_.receive(*event, host);
  if (received.empty) {
    VLOG_WARN(kTarget, "received client event with empty payload",
              {"subsystem", bl::text(bl::Subsystem::Bridge)}, {"direction", bl::text(bl::Direction::A2d)},
              {"event", bl::text(bl::Event::ProtocolError)}, {"instance_id", producer_.instance_id()});
  }
  if (received.reply) out.frames = codec::server_event_to_json_frames(*received.reply, max_frame_bytes_);
  out.record = std::move(received.record);
  return out;
}

std::vector<std::string> FrameEndpoint::rules_changed(const producer::BridgeRules& rules) {
  return codec::server_event_to_json_frames(producer_.rules_changed(rules), max_frame_bytes_);
}

std::vector<std::string> FrameEndpoint::heartbeat(std::uint64_t sent_at_ms) const {
  producer::pb::ServerEvent e;
  e.mutable_daemon_heartbeat()->set_sent_at_ms(sent_at_ms);
  e.mutable_daemon_heartbeat()->set_instance_id(producer_.instance_id());
  return codec::server_event_to_json_frames(e, max_frame_bytes_);
}

}  // namespace vantrel_bridge_frames::endpoint
