// Bounds on what a ProfileService call carries in and out, applied by the stub to every method.
//
// An id names a stored thing; none the system makes is longer than a few dozen bytes, but a request
// may carry any length, and handlers echo ids into their error texts. An unbounded echo puts a status
// message of any size into the call's trailers, and one larger than the client's header limit leaves
// the call (and every other call on its connection) waiting for its deadline. So ids are refused over
// a stated length before any handler sees the request, and every status message the stub sends is
// clipped, whatever a handler put into it.
//
// Pure functions; any thread.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel_daemon_server::stubs::request_bounds {

// The longest id a request may carry, in bytes.
inline constexpr std::size_t kMaxIdBytes = 256;
// The longest status message the daemon sends, in bytes.
inline constexpr std::size_t kMaxStatusMessageBytes = 1024;

// The largest request message a call takes; a longer one is refused with OUT_OF_RANGE (below).
inline constexpr std::size_t kMaxRequestBytes = 4'194'304;
// What the transport may hold of all the calls it is reading at once (ours). gRPC reads a message
// whole before anyone sees it, whatever its receive limit, and that limit only swaps our answer
// for its own; so the transport is given no message limit, the stub answers every message over
// kMaxRequestBytes itself, and this memory bound is what stops a client sending gigabytes: past
// it gRPC drops the calls holding the memory (RESOURCE_EXHAUSTED).
inline constexpr std::size_t kTransportMemoryBytes = 256 * 1024 * 1024;

// The transport settings of the daemon's ProfileService server: the compressed encodings gRPC
// knows are taken in (and never decompressed: the stub refuses the call before reading it, in
// place of gRPC's own refusal and its log line), no receive limit, the memory bound above, and no
// answer larger than the window reads (message_limits::kDaemonAnswerBytes).
void configure_transport(grpc::ServerBuilder& builder);

// The refusal of a request message of `length` bytes over kMaxRequestBytes.
grpc::Status request_too_long(std::size_t length);

// The refusal of a request whose body is compressed with `encoding` (its "grpc-encoding"):
// UNIMPLEMENTED; the status goes with the trailing metadata "grpc-accept-encoding" "identity".
grpc::Status compressed_request(std::string_view encoding);
inline constexpr std::string_view kAcceptEncodingKey = "grpc-accept-encoding";
inline constexpr std::string_view kAcceptEncodingIdentity = "identity";

// gRPC reads a "grpc-encoding" it does not know (zstd, or any other name) as "identity" and keeps
// the name to its log. The daemon's socket watch (request_watch.h), which reads every request's
// headers before gRPC does, appends the name the client declared under this key whenever it is
// not "identity"; the last value is the watch's own.
inline constexpr std::string_view kDeclaredEncodingKey = "vantrel-declared-grpc-encoding-bin";
// The longest declared name the watch passes on, in bytes (ours): enough for any name, and no
// request grows past gRPC's header limit by it.
inline constexpr std::size_t kMaxDeclaredEncodingBytes = 256;

// The refusal of a request message that says it is compressed when no compression was agreed:
// INTERNAL. gRPC hands such a message over as it is, with its compressed mark; a flag byte other
// than 0 and 1 reaches the daemon marked the same way (the socket watch sees to it, and notes the
// byte: stubs/flag_bytes.h).
grpc::Status compressed_without_encoding();
// The refusal of a request message whose flag byte is `flag`, neither 0 nor 1: INTERNAL, naming it.
grpc::Status invalid_flag_byte(std::uint8_t flag);

// Nothing when every id of `request` fits: every text field named "id" or ending in "_id", and every
// entry of a repeated text field ending in "_ids", in the request and in every message inside it.
// Otherwise INVALID_ARGUMENT "{Message}.{field} is longer than 256 bytes" for the first one found.
std::optional<grpc::Status> refuse_long_ids(const google::protobuf::Message& request);

// The same bound on one text field named as an id, for a request read without building its message.
std::optional<grpc::Status> refuse_long_id(const google::protobuf::FieldDescriptor& field,
                                           std::string_view value);

// `status` with its message clipped to kMaxStatusMessageBytes (start and end kept, valid UTF-8).
grpc::Status bounded(const grpc::Status& status);

}  // namespace vantrel_daemon_server::stubs::request_bounds
