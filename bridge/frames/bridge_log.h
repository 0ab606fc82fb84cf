// The words of the bridge's structured log fields, written the same by every bridge component (the
// codec, the client session, the C boundary, the daemon's sessions): `subsystem`, `direction` and
// `event`.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel_bridge_frames::bridge_log {

enum class Subsystem : std::uint8_t { Bridge, Sync, Dns, Blocking, Tracker };

// d2a: daemon to add-on; a2d: add-on to daemon.
enum class Direction : std::uint8_t { D2a, A2d, Internal };

enum class Event : std::uint8_t {
  SessionOpen,
  SessionClose,
  Handshake,
  Auth,
  FrameSend,
  FrameRecv,
  Ack,
  Heartbeat,
  EpochReplay,
  RulesCompile,
  RulesApply,
  Reconnect,
  Backpressure,
  ProtocolError,
  TransportError,
};

constexpr std::string_view text(Subsystem s) {
  switch (s) {
    case Subsystem::Bridge:
      return "bridge";
    case Subsystem::Sync:
      return "sync";
    case Subsystem::Dns:
      return "dns";
    case Subsystem::Blocking:
      return "blocking";
    case Subsystem::Tracker:
      return "tracker";
  }
  return "bridge";
}

constexpr std::string_view text(Direction d) {
  switch (d) {
    case Direction::D2a:
      return "d2a";
    case Direction::A2d:
      return "a2d";
    case Direction::Internal:
      return "internal";
  }
  return "internal";
}

constexpr std::string_view text(Event e) {
  switch (e) {
    case Event::SessionOpen:
      return "session_open";
    case Event::SessionClose:
      return "session_close";
    case Event::Handshake:
      return "handshake";
    case Event::Auth:
      return "auth";
    case Event::FrameSend:
      return "frame_send";
    case Event::FrameRecv:
      return "frame_recv";
    case Event::Ack:
      return "ack";
    case Event::Heartbeat:
      return "heartbeat";
    case Event::EpochReplay:
      return "epoch_replay";
    case Event::RulesCompile:
      return "rules_compile";
    case Event::RulesApply:
      return "rules_apply";
    case Event::Reconnect:
      return "reconnect";
    case Event::Backpressure:
      return "backpressure";
    case Event::ProtocolError:
      return "protocol_error";
    case Event::TransportError:
      return "transport_error";
  }
  return "protocol_error";
}

}  // namespace vantrel_bridge_frames::bridge_log
