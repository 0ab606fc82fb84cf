// The one converter between the two forms of the bridge protocol: JSON frames on the add-on side and
// the protobuf events of the daemon's BrowserBridge stream.
//
// Inbound, one frame gives at most one ClientEvent; outbound, one ServerEvent gives zero or more
// frames: a rules delivery larger than the frame limit is cut into a start frame, chunks of the
// domain list and an end frame. Frames written here are compact UTF-8 JSON with their keys in
// ascending byte order. Pure functions, no state.
//
// Frame texts carry visited URLs: they are never logged, only their length and kind are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_bridge.pb.h"

namespace vantrel_bridge_frames::codec {

namespace pb = ::vantrel::browser_bridge::v1;

// The frame limit both clients use.
inline constexpr std::size_t kMaxFrameBytes = 800000;

// What an add-on's frame may be, with room to spare: the largest frames add-ons send are a URL or a
// site icon, well under a mebibyte, and none nests deeper than a few levels. Larger or deeper texts
// are refused before they are parsed, so no frame can make a host hold more than about its own size.
inline constexpr std::size_t kMaxInboundFrameJsonBytes = 1024 * 1024;
inline constexpr std::size_t kMaxInboundFrameDepth = 32;

// What the relay needs to know of a frame, read in one pass that keeps none of the frame's values
// except two top-level strings, and that stops at the depth limit.
struct FrameShape {
  bool json = false;                    // the whole text is one JSON value
  bool too_deep = false;                // arrays and objects nest deeper than kMaxInboundFrameDepth
  bool object = false;                  // the top level is an object
  std::optional<std::string> type;      // its "type" member, when that is a string (the last one)
  std::optional<std::string> msg_type;  // its "msgType" member, when that is a string (the last one)
};
FrameShape frame_shape(std::string_view text);
// frame_kind for a frame read by frame_shape (which must be JSON).
std::string_view frame_kind(const FrameShape& shape);

// The event of an add-on's frame; none for a frame that is not JSON, is larger or deeper than the
// limits above, or is not one of the protocol's frames.
std::optional<pb::ClientEvent> client_event_from_json(std::string_view text);
std::vector<std::string> server_event_to_json_frames(const pb::ServerEvent& event,
                                                     std::size_t max_frame_bytes);

// The frames of one rules delivery: one "rules" frame when it fits, else start, chunks and end.
std::vector<std::string> rules_frames(std::uint64_t epoch, std::uint64_t instance_id,
                                      const pb::BrowserRules& rules, std::string_view url_remaps_json,
                                      const pb::MergedSettings* merged, std::size_t max_frame_bytes);
inline std::vector<std::string> rules_replay_frames(std::uint64_t epoch, std::uint64_t instance_id,
                                                    const pb::BrowserRules& rules,
                                                    std::string_view url_remaps_json,
                                                    const pb::MergedSettings* merged,
                                                    std::size_t max_frame_bytes) {
  return rules_frames(epoch, instance_id, rules, url_remaps_json, merged, max_frame_bytes);
}

// The rules object: the seven lists under their camel-case keys.
nlohmann::json rules_json(const pb::BrowserRules& rules);
// Adds "rys", "dfr", "gram", "ytChannels" for the settings that are present (unparsable text: null).
void append_merged_fields(nlohmann::json& frame, const pb::MergedSettings* merged);
// "browserKey" when it is a string, else "".
std::string string_field(const nlohmann::json& frame);
// A short label of a parsed frame for logs and spans: its "msgType" when it is one of the report
// kinds, else "checkUrl".
std::string_view frame_kind(const nlohmann::json& frame);

// The name of an event's kind for logs and spans ("sync", "rules", ...; "empty" when none is set).
std::string_view event_kind(const pb::ClientEvent& event);
std::string_view event_kind(const pb::ServerEvent& event);

// Compact text with sorted keys; invalid UTF-8 inside strings is replaced.
std::string dump(const nlohmann::json& frame);

}  // namespace vantrel_bridge_frames::codec
