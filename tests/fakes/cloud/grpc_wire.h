// gRPC's framing over HTTP/2, as the fake cloud writes and reads it: the 5-byte message prefix (a
// compressed flag and a big-endian length), the response headers, `grpc-status` and `grpc-message`
// (percent-encoded) with any custom trailers, and trailers-only answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/cloud/http2_server.h"

namespace vantrel_test::fake_cloud::grpc_wire {

// `message` behind its prefix (uncompressed).
std::string frame(std::string_view message);
// A prefix that announces `length` bytes (the bytes themselves follow separately).
std::string prefix(std::uint32_t length, bool compressed = false);

// The messages of a request body; nothing (and `error`) when the framing is broken or a message is
// marked compressed (the fake's clients never compress).
std::optional<std::vector<std::string>> parse_frames(std::string_view body, std::string* error);

// `grpc-message` encoding: bytes outside 0x20..0x7E and "%" as %XX.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

// ":status" 200, "content-type" application/grpc and, when not empty, "grpc-accept-encoding".
Headers response_headers(std::string_view accept_encoding, const Headers& extra = {});
// "grpc-status", "grpc-message" (when not empty) and `extra`.
Headers status_fields(int code, std::string_view message, const Headers& extra = {});

}  // namespace vantrel_test::fake_cloud::grpc_wire
