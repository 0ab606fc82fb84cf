// The message flag bytes above 1 that the daemon's socket watch saw, for the stub to name them.
//
// gRPC hands the stub a message whose flag byte was 1 marked compressed, and reads any byte above 1
// as an empty message; the watch (request_watch.h) passes such a byte as 1, so the stub refuses the
// message as compressed, and notes the byte here first, under the tag it gave the message's request
// (kTagKey: every request the watch passes ends with it, and the last value of that key is the
// watch's own). The stub takes the note when it refuses the message; the watch forgets the notes of
// a connection when the connection ends. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel_daemon_server::stubs::flag_bytes {

inline constexpr std::string_view kTagKey = "vantrel-request-tag";

// How many notes are kept at once (ours); past it a byte goes unnoted and the stub's refusal does not
// name it.
inline constexpr std::size_t kMaxNotes = 65'536;

// A tag no other request of this process has.
std::uint64_t new_tag();

// Notes `flag` for the request tagged `tag`; false when the notes are full.
bool note(std::uint64_t tag, std::uint8_t flag);

// The byte noted for `tag`, removing the note; nothing when none was noted.
std::optional<std::uint8_t> take(std::uint64_t tag);

// Removes the note of `tag`, if any.
void forget(std::uint64_t tag);

}  // namespace vantrel_daemon_server::stubs::flag_bytes
