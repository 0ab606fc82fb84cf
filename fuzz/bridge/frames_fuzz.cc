// Add-on frames and daemon events from arbitrary bytes: the codec must give an event or none, and
// turn any decodable event into frames within the limit's rules, never crash. The same bytes as a
// relay rules document: a document that reads must write out and read back with the same content.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/frames/codec.h"
#include "bridge/frames/relay.h"

namespace codec = vantrel_bridge_frames::codec;
namespace relay = vantrel_bridge_frames::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto e = codec::client_event_from_json(bytes)) {
    std::string wire = e->SerializeAsString();
    (void)wire;
  }
  if (auto doc = relay::RelayRulesDoc::from_json(bytes)) {
    auto again = relay::RelayRulesDoc::from_json(doc->to_json());
    if (!again || !(again->content() == doc->content())) __builtin_trap();
    relay::RelayedRules state;
    if (!state.apply(*doc) || state.apply(*again) || state.epoch() != 1) __builtin_trap();
  }
  // The same bytes as a daemon event, written out under a small and the real limit.
  ::vantrel::browser_bridge::v1::ServerEvent ev;
  if (ev.ParseFromArray(data, static_cast<int>(size))) {
    for (std::size_t limit : {std::size_t{300}, codec::kMaxFrameBytes}) {
      for (const auto& frame : codec::server_event_to_json_frames(ev, limit)) {
        if (frame.empty()) __builtin_trap();
      }
    }
  }
  return 0;
}
