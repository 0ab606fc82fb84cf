// Whole-message reading and query building over the byte helpers of dns_packet. The proxy parses
// every query and upstream reply with this, so it is strict: every count is checked against the
// bytes that remain before anything is reserved for it, names go through `read_name`'s bounds, and
// address records must have their exact RDATA length.
//
// Names are kept in the form they travel in (ASCII, international labels as "xn--"): the proxy
// decides on that form, and the policy converts its list entries to it once when compiled.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/dns_packet.h"
#include "shared/runtime/error.h"

namespace vantrel_privileged::dns_message {

using vantrel_core::dns_packet::Bytes;
using vantrel_core::dns_packet::ByteView;

struct Question {
  std::string name;  // dotted text as received, no trailing dot
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
};

struct Record {
  std::string owner;  // dotted text as received
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::uint32_t ttl = 0;
  size_t rdata_offset = 0;  // into the parsed message
  std::uint16_t rdata_length = 0;
  // Filled for A and AAAA records.
  std::optional<std::array<unsigned char, 16>> address;
  // Filled for CNAME records: the target as dotted text.
  std::optional<std::string> target;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authority;
  std::vector<Record> additional;

  bool is_response() const { return (flags & 0x8000) != 0; }
  bool truncated() const { return (flags & 0x0200) != 0; }
  std::uint8_t rcode() const { return flags & 0x000F; }
};

// Parses a whole message; the error says what is malformed. Bytes behind the last record are
// tolerated and ignored.
vantrel_runtime::Result<Message> parse(ByteView bytes);

// The header and the first question of a message, after every section was checked as `parse`
// checks it; nothing else is kept. The proxy reads each query and each upstream reply this way,
// once, without building the records.
struct Head {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::optional<Question> first;  // none when the message has no question
};
vantrel_runtime::Result<Head> scan(ByteView bytes);

// A standard query (opcode QUERY, RD set) for one name; none when the name has no wire form.
std::optional<Bytes> build_query(const std::string& name, std::uint16_t type, std::uint16_t klass,
                                 std::uint16_t id);

// The record type as text for log lines ("A", "AAAA", else its number).
std::string type_text(std::uint16_t type);

}  // namespace vantrel_privileged::dns_message
