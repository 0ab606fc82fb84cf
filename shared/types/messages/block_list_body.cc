#include "shared/types/messages/block_list_body.h"

#include <iterator>

#include "block_lists.pb.h"
#include "shared/runtime/hex.h"
#include "shared/types/messages/codec.h"

namespace vantrel_types::block_list_body {
namespace {

constexpr char kEntriesKey = 0x22;  // field 4, length-delimited

std::size_t varint_size(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

template <class Range>
std::string encode_range(const Range& entries) {
  std::size_t total = 0;
  for (const std::string& entry : entries) total += 1 + varint_size(entry.size()) + entry.size();
  std::string out;
  out.reserve(total);
  for (const std::string& entry : entries) {
    out.push_back(kEntriesKey);
    std::size_t len = entry.size();
    while (len >= 0x80) {
      out.push_back(static_cast<char>((len & 0x7F) | 0x80));
      len >>= 7;
    }
    out.push_back(static_cast<char>(len));
    out += entry;
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::string> entries) {
  return encode_range(entries);
}
std::string encode(const google::protobuf::RepeatedPtrField<std::string>& entries) {
  return encode_range(entries);
}

Digest hash(std::span<const std::string> entries) {
  return hash_encoded(encode(entries));
}
Digest hash(const google::protobuf::RepeatedPtrField<std::string>& entries) {
  return hash_encoded(encode(entries));
}

Digest hash_encoded(std::string_view body) {
  return vantrel_runtime::sha256(body);
}

std::string to_hex(const Digest& digest) {
  return vantrel_runtime::hex_encode(digest);
}

vantrel_runtime::Result<std::vector<std::string>> decode(std::string_view body) {
  auto list = protobuf_types::decode<vantrel_daemon_protobuf::BlockList>(body);
  if (!list) return vantrel_runtime::fail("block-list body does not decode: " + list.error().message);
  if (!list->id().empty() || !list->name().empty() || list->kind() != 0) {
    return vantrel_runtime::fail("a block-list body carries header fields; it is not a body");
  }
  auto& decoded = *list->mutable_entries();
  return std::vector<std::string>(std::make_move_iterator(decoded.begin()),
                                  std::make_move_iterator(decoded.end()));
}

}  // namespace vantrel_types::block_list_body
