// Byte-level helpers over DNS messages (RFC 1035 layout, EDNS0 OPT of RFC 6891): reading and
// writing names, re-encoding records without compression, rewriting a remapped name, the client's
// UDP budget, and error and truncated replies built straight from a query's bytes.
//
// Every function is pure and total: malformed input gives an empty optional (or 512 from
// `udp_response_budget`), never a read outside the given bytes. Every length is bounds-tested
// before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel_core::dns_packet {

using Bytes = std::vector<unsigned char>;
using ByteView = std::span<const unsigned char>;

inline constexpr size_t kHeaderSize = 12;
inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeNs = 2;
inline constexpr std::uint16_t kTypeCname = 5;
inline constexpr std::uint16_t kTypeSoa = 6;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeDname = 39;
inline constexpr std::uint16_t kTypeOpt = 41;
inline constexpr std::uint8_t kRcodeServfail = 2;
inline constexpr std::uint8_t kRcodeNxdomain = 3;
inline constexpr std::uint16_t kMinUdpBudget = 512;

// One name read from a message.
struct WireName {
  Bytes wire;        // uncompressed wire form, labels and the final zero, at most 255 bytes
  std::string text;  // labels joined with ".", no trailing dot; the root name is ""
  size_t end = 0;    // offset just behind the name as stored (behind the first pointer when one was followed)
};

// Replaces record owners whose normalised name equals `match` by `replacement` (wire form).
struct OwnerRewrite {
  std::string match;
  Bytes replacement;
};

// The name that starts at `offset`. Follows at most 127 steps (labels plus pointers), accepts labels
// of 1..63 bytes and at most 255 bytes of wire form; extended label types are refused.
std::optional<WireName> read_name(ByteView msg, size_t offset);

// The offset behind the name that starts at `offset`, with exactly read_name's checks and no
// allocation (for walking over names whose text is not needed).
std::optional<size_t> skip_name(ByteView msg, size_t offset);

// Uncompressed wire form of a dotted name: trimmed, empty labels dropped, case kept.
std::optional<Bytes> write_name(std::string_view dotted);

// Trimmed, trailing dots removed, ASCII lowered: the form in which names are compared.
std::string normalize_name(std::string_view text);

// Re-encodes `count` records from `start` on without compression; gives the new bytes and the
// offset behind the last record read.
std::optional<std::pair<Bytes, size_t>> reencode_records(ByteView msg, size_t start, size_t count,
                                                         const std::optional<OwnerRewrite>& rewrite);

// A copy of a single-question query asking for `new_name` instead.
std::optional<Bytes> rewrite_query_fqdn(ByteView query, std::string_view new_name);

// A copy of `response` in which question names and record owners equal to `upstream_name` carry
// `client_name` instead. Bytes behind the last record are dropped.
std::optional<Bytes> rewrite_response_fqdn(ByteView response, std::string_view client_name,
                                           std::string_view upstream_name);

// The largest UDP reply the sender of `query` accepts: its OPT payload size, at least 512.
std::uint16_t udp_response_budget(ByteView query);

// An error reply with `rcode` built from the query's header and question section.
std::optional<Bytes> build_error_response(ByteView query, std::uint8_t rcode);
std::optional<Bytes> build_nxdomain_response(ByteView query);
std::optional<Bytes> build_servfail_response(ByteView query);

// The reply's header and questions with TC set and no records.
std::optional<Bytes> build_truncated_response(ByteView response);

// Big-endian field access; the caller has checked the bounds.
inline std::uint16_t be16(ByteView m, size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}
inline void put_be16(Bytes& m, size_t at, std::uint16_t v) {
  m[at] = static_cast<unsigned char>(v >> 8);
  m[at + 1] = static_cast<unsigned char>(v & 0xFF);
}

}  // namespace vantrel_core::dns_packet
