// Row digests and stored merge bases. The byte layouts here are stored in the checkpoint and
// compared with digests computed in later rounds (and by other devices' builds), so they are fixed:
// every protobuf encoding is the deterministic one, a digest is SHA-256 as 64 lowercase hex digits,
// and a base is the row's encoding compressed with zstd, in standard base64 with padding after the
// prefix "zstd:" (a checkpoint holds a base of every row, and rows of site lists pack several times
// over). A base without the prefix, as older builds stored them, is the encoding in base64 alone;
// both forms are read.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "block_lists.pb.h"
#include "core/domain.h"
#include "profiles.pb.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::engine {

namespace pb = ::vantrel_daemon_protobuf;
using Profile = vantrel_core::domain::Profile;
using BlockList = vantrel_core::domain::BlockList;
using state::SyncedBase;

// A list with more entries than this keeps no merge base.
inline constexpr std::size_t kMaxBaseEntries = 2000;
// The prefix of a compressed base payload; the checkpoint packs and unpacks bases the same way.
inline constexpr std::string_view kCompressedBasePrefix = state::kPackedBasePrefix;
// The most a base's row may unpack to: more than any pull carries is not a row.
inline constexpr std::size_t kMaxBasePayloadBytes = state::kMaxPackedBaseBytes;

// The deterministic protobuf encoding (map entries in key order).
std::string encode_deterministic(const google::protobuf::MessageLite& message);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// The content digest of a profile: its encoding with `rules.dns_remapping` taken out, then the
// remapping pairs in key order, each length-prefixed (u64 little-endian), so the digest does not
// depend on the order the map holds its entries in.
std::string content_hash(const pb::Profile& profile);

// sha256_hex of the encoded BlockList {id, name, entries, kind}.
std::string block_list_digest(const BlockList& list);
std::string block_list_digest(const pb::BlockList& list);

// The base of a profile at a revision: its encoding without the carried icons.
SyncedBase profile_base(const pb::Profile& profile, std::uint64_t revision);
// The base of a list at a revision; none for a list with more than kMaxBaseEntries entries.
std::optional<SyncedBase> block_list_base(const pb::BlockList& list, std::uint64_t revision);
// The base payload texts alone.
std::string profile_base_payload(const pb::Profile& profile);
std::optional<std::string> block_list_base_payload(const pb::BlockList& list);

// The row encoding a base payload holds (either form); nothing when it does not read.
std::optional<std::string> base_payload_bytes(std::string_view payload);
// The length of that encoding, read from the payload's form without unpacking it (0 when unreadable).
std::uint64_t base_payload_size(std::string_view payload);

// The domain row a base holds; none when the payload is not canonical base64, not a message, or a
// message the domain model refuses.
std::optional<Profile> decode_profile_base(const SyncedBase& base);
std::optional<BlockList> decode_block_list_base(const SyncedBase& base);

}  // namespace vantrel_sync::engine
