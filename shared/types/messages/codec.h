// Binary encoding and decoding of the daemon package's messages, with failures reported as values.
//
// Decoding is stricter than the protobuf runtime on its own, in the ways every peer of the system
// relies on: a known field that arrives with another wire type is an error (the runtime would keep it
// as an unknown field), a key above 2^32-1 or written in more than 5 bytes (which the runtime refuses
// too), a field number 0 or a wire type 6 or 7 is an error, nesting
// is limited to 100 levels (an unknown field inside a message with no level left is an error too), and
// unknown fields are dropped rather than kept, so a message decoded and encoded again loses them.
// Encoding writes fields in number order and leaves an empty key or value out of a map entry.
//
// All functions are pure and may be called from any thread on messages the caller holds.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_types::protobuf_types {

// The nesting budget of a decode: the decoded message has this many levels below it.
inline constexpr int kRecursionLimit = 100;

// Checks that `bytes` decode as a message of `type` under the rules above, without building it.
// On failure the error text is "failed to decode Protobuf message: " followed by the path of the
// fields being decoded, innermost first ("Message.field: ..."), and the cause.
vantrel_runtime::Result<void> validate(std::string_view bytes, const google::protobuf::Descriptor& type);

// The checks `merge` makes before it builds anything, failing as it fails: `validate`, and the size the
// protocol runtime can read. Bytes that pass decode as a message of `type` without an error.
vantrel_runtime::Result<void> check_decodable(std::string_view bytes,
                                              const google::protobuf::Descriptor& type);

// Decodes `bytes` into `into`, merging with what it holds (a repeated field appends, a message field
// merges, a scalar is replaced). On failure `into` is left exactly as it was.
vantrel_runtime::Result<void> merge(std::string_view bytes, google::protobuf::Message& into);
// The same with another nesting budget, for messages that wrap a tree the system accepts at its own
// depth in more levels than a request does (the cloud sync messages).
vantrel_runtime::Result<void> merge(std::string_view bytes, google::protobuf::Message& into,
                                    int recursion_limit);

// The same as merge with `recursion_limit`, the bytes read front to back once: `read_past(n)` is told,
// as the decoder moves on, that it will not read the first `n` bytes again, so that the memory of a
// large message can be handed back while the message decoded from it grows.
vantrel_runtime::Result<void> merge_reading_once(std::string_view bytes, google::protobuf::Message& into,
                                                 int recursion_limit,
                                                 const std::function<void(std::size_t)>& read_past);

// Builds a message of type M from a complete byte string.
template <class M>
vantrel_runtime::Result<M> decode(std::string_view bytes) {
  M message;
  if (auto merged = merge(bytes, message); !merged) return std::unexpected(std::move(merged.error()));
  return message;
}

// The exact number of bytes `encode` appends for `message`.
std::size_t encoded_length(const google::protobuf::Message& message);

// Appends the binary form of `message` to `out`. Cannot fail.
void encode(const google::protobuf::Message& message, std::string& out);

// The binary form of `message` as a new string.
std::string encode(const google::protobuf::Message& message);

}  // namespace vantrel_types::protobuf_types
