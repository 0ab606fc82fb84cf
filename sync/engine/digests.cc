#include "sync/engine/digests.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "core/proto_form.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/hex.h"

namespace vantrel_sync::engine {

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// SHA-256 fed piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  void update_u64(std::uint64_t v) {
    std::array<char, 8> le{};
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    update(std::string_view(le.data(), le.size()));
  }
  void update_prefixed(std::string_view bytes) {
    update_u64(bytes.size());
    update(bytes);
  }
  std::string hex() {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    return vantrel_runtime::hex_encode(std::span<const std::uint8_t>(out.data(), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx_;
};

// The stored text of a row's encoding: compressed, in base64 after the prefix. What zstd cannot
// compress is stored as the older form, base64 alone.
std::string payload_of_encoding(std::string_view encoded) {
  return state::packed_base_payload(encoded);
}

}  // namespace

std::string encode_deterministic(const google::protobuf::MessageLite& message) {
  std::string out;
  out.reserve(message.ByteSizeLong());
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return vantrel_runtime::sha256_hex(bytes);
}

std::string content_hash(const pb::Profile& profile) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string encoded;
  if (profile.has_rules() && !profile.rules().dns_remapping().empty()) {
    pb::Profile copy = profile;
    for (const auto& [k, v] : copy.rules().dns_remapping()) pairs.emplace_back(k, v);
    copy.mutable_rules()->mutable_dns_remapping()->clear();
    encoded = encode_deterministic(copy);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else {
    encoded = encode_deterministic(profile);
  }
  Sha256 h;
  h.update_prefixed(encoded);
  h.update_u64(pairs.size());
  for (const auto& [k, v] : pairs) {
    h.update_prefixed(k);
    h.update_prefixed(v);
  }
  return h.hex();
}

std::string block_list_digest(const pb::BlockList& list) {
  return sha256_hex(encode_deterministic(list));
}

std::string block_list_digest(const BlockList& list) {
  return block_list_digest(vantrel_core::encode::block_list(list));
}

std::string profile_base_payload(const pb::Profile& profile) {
  if (profile.has_rules() &&
      (profile.rules().blocked_app_icons_size() != 0 || profile.rules().website_icons_size() != 0)) {
    pb::Profile copy = profile;
    copy.mutable_rules()->clear_blocked_app_icons();
    copy.mutable_rules()->clear_website_icons();
    return payload_of_encoding(encode_deterministic(copy));
  }
  return payload_of_encoding(encode_deterministic(profile));
}

std::optional<std::string> base_payload_bytes(std::string_view payload) {
  return state::base_payload_row(payload);
}

std::uint64_t base_payload_size(std::string_view payload) {
  if (!payload.starts_with(kCompressedBasePrefix)) return payload.size() / 4 * 3;
  auto bytes = vantrel_runtime::base64_decode_string(payload.substr(kCompressedBasePrefix.size()),
                                                     vantrel_runtime::kBase64Standard);
  if (!bytes) return 0;
  const unsigned long long size = ZSTD_getFrameContentSize(bytes->data(), bytes->size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN) return 0;
  return size;
}

SyncedBase profile_base(const pb::Profile& profile, std::uint64_t revision) {
  return SyncedBase{revision, profile_base_payload(profile)};
}

std::optional<std::string> block_list_base_payload(const pb::BlockList& list) {
  if (static_cast<std::size_t>(list.entries_size()) > kMaxBaseEntries) return std::nullopt;
  return payload_of_encoding(encode_deterministic(list));
}

std::optional<SyncedBase> block_list_base(const pb::BlockList& list, std::uint64_t revision) {
  auto payload = block_list_base_payload(list);
  if (!payload) return std::nullopt;
  return SyncedBase{revision, std::move(*payload)};
}

std::optional<Profile> decode_profile_base(const SyncedBase& base) {
  auto bytes = base_payload_bytes(base.payload);
  if (!bytes) return std::nullopt;
  pb::Profile message;
  if (!message.ParseFromString(*bytes)) return std::nullopt;
  auto profile = vantrel_core::decode::profile(message);
  if (!profile) return std::nullopt;
  return std::move(*profile);
}

std::optional<BlockList> decode_block_list_base(const SyncedBase& base) {
  auto bytes = base_payload_bytes(base.payload);
  if (!bytes) return std::nullopt;
  pb::BlockList message;
  if (!message.ParseFromString(*bytes)) return std::nullopt;
  auto list = vantrel_core::decode::block_list(message);
  if (!list) return std::nullopt;
  return std::move(*list);
}

}  // namespace vantrel_sync::engine
