// The canonical body of a block list: its entries alone, without id, name or kind, and the SHA-256
// digest by which every device recognises equal lists. The body is exactly the encoding of a
// BlockList in which only `entries` is set: for each entry the byte 0x22, its byte length as a
// varint, then its bytes; nothing is sorted, trimmed or deduplicated.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"
#include "shared/runtime/hex.h"

namespace vantrel_types::block_list_body {

// 32 raw bytes of SHA-256. On the wire a digest travels as these bytes, never as text.
using Digest = vantrel_runtime::Sha256Digest;

// The body of `entries`, allocated once at its exact length. Cannot fail.
std::string encode(std::span<const std::string> entries);
std::string encode(const google::protobuf::RepeatedPtrField<std::string>& entries);

// The digest of the body of `entries`.
Digest hash(std::span<const std::string> entries);
Digest hash(const google::protobuf::RepeatedPtrField<std::string>& entries);

// The SHA-256 of exactly the given bytes (a body already encoded).
Digest hash_encoded(std::string_view body);

// The body and the digest of any other range of texts (a list of entries read as views).
template <class Range>
std::string encode_texts(const Range& entries) {
  auto varint_size = [](std::size_t v) {
    std::size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  };
  std::size_t total = 0;
  for (std::string_view entry : entries) total += 1 + varint_size(entry.size()) + entry.size();
  std::string out;
  out.reserve(total);
  for (std::string_view entry : entries) {
    out.push_back(0x22);  // field 4, length-delimited
    std::size_t len = entry.size();
    for (; len >= 0x80; len >>= 7) out.push_back(static_cast<char>((len & 0x7F) | 0x80));
    out.push_back(static_cast<char>(len));
    out.append(entry);
  }
  return out;
}
template <class Range>
Digest hash_texts(const Range& entries) {
  return hash_encoded(encode_texts(entries));
}

// 64 lower-case hexadecimal characters, high nibble first.
std::string to_hex(const Digest& digest);

// The entries of a body, in encoded order. Fails with "block-list body does not decode: " and the
// decoder's text, or with "a block-list body carries header fields; it is not a body" when the bytes
// are a whole block list with an id, a name or a kind.
vantrel_runtime::Result<std::vector<std::string>> decode(std::string_view body);

}  // namespace vantrel_types::block_list_body
