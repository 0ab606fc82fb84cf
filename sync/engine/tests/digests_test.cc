// Row digests and merge bases: the fixed byte layouts, checked against SHA-256 computed here.
#include "sync/engine/digests.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/proto_form.h"
#include "shared/runtime/base64.h"
#include "sync/engine/tests/engine_fixture.h"

namespace vantrel_sync::engine {
namespace {

std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

std::string sha256_of(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(Digests, Sha256HexIsSixtyFourLowercaseDigits) {
  for (const std::string& bytes : {std::string(), std::string("abc"), std::string(1000, '\xff')}) {
    const auto hex = sha256_hex(bytes);
    ASSERT_EQ(hex.size(), 64u);
    for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
    EXPECT_EQ(hex, sha256_of(bytes));
  }
}

TEST(Digests, TheRemappingOrderDoesNotChangeTheContentHash) {
  pb::Profile a = vantrel_core::encode::profile(testing::profile("p", {"a.example"}));
  pb::Profile b = a;
  const std::vector<std::pair<std::string, std::string>> pairs{
      {"z.example", "1.1.1.1"}, {"a.example", "2.2.2.2"}, {"m.example", "3.3.3.3"}, {"b.example", ""}};
  for (const auto& [k, v] : pairs) (*a.mutable_rules()->mutable_dns_remapping())[k] = v;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    (*b.mutable_rules()->mutable_dns_remapping())[it->first] = it->second;
  EXPECT_EQ(content_hash(a), content_hash(b));

  // A protobuf round trip (and the domain model's) keeps it.
  pb::Profile parsed;
  ASSERT_TRUE(parsed.ParseFromString(a.SerializeAsString()));
  EXPECT_EQ(content_hash(parsed), content_hash(a));
  auto from_a = vantrel_core::decode::profile(a);
  auto from_b = vantrel_core::decode::profile(b);
  ASSERT_TRUE(from_a && from_b);
  EXPECT_EQ(content_hash(vantrel_core::encode::profile(*from_a)),
            content_hash(vantrel_core::encode::profile(*from_b)));

  // The layout: length-prefixed encoding without the map, the pair count, then each pair by key.
  pb::Profile stripped = a;
  stripped.mutable_rules()->mutable_dns_remapping()->clear();
  const std::string e = encode_deterministic(stripped);
  std::string fed = le64(e.size()) + e + le64(pairs.size());
  for (const char* key : {"a.example", "b.example", "m.example", "z.example"}) {
    const std::string value = a.rules().dns_remapping().at(key);
    fed += le64(std::strlen(key)) + key + le64(value.size()) + value;
  }
  EXPECT_EQ(content_hash(a), sha256_of(fed));
  // A different value is a different digest.
  (*b.mutable_rules()->mutable_dns_remapping())["b.example"] = "0.0.0.0";
  EXPECT_NE(content_hash(a), content_hash(b));
}

TEST(Digests, AProfileWithoutRulesEndsInEightZeroBytes) {
  pb::Profile p;
  p.set_id("p");
  p.set_name("No rules");
  ASSERT_FALSE(p.has_rules());
  const std::string e = encode_deterministic(p);
  EXPECT_EQ(content_hash(p), sha256_of(le64(e.size()) + e + std::string(8, '\0')));
}

TEST(Digests, BasesLeaveIconsOutAndLongListsHaveNone) {
  auto with_icons = vantrel_core::encode::profile(testing::profile("p", {"a.example"}));
  auto without = with_icons;
  auto* icon = with_icons.mutable_rules()->add_website_icons();
  icon->set_host("a.example");
  EXPECT_EQ(profile_base(with_icons, 3).payload, profile_base(without, 3).payload);
  EXPECT_EQ(profile_base(with_icons, 3).revision, 3u);

  std::vector<std::string> entries;
  for (int i = 0; i < 2000; ++i) entries.push_back("e" + std::to_string(i) + ".example");
  auto list = vantrel_core::encode::block_list(testing::list("l", entries));
  const auto at_limit = block_list_base(list, 1);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(decode_block_list_base(*at_limit), testing::list("l", entries));
  list.add_entries("one-more.example");
  EXPECT_FALSE(block_list_base(list, 1).has_value());
}

// Bases are stored packed; a base of the older form (base64 alone) still reads, a packed one that is
// damaged does not, and the held-back reckoning reads a base's row length from either form.
TEST(Digests, PackedAndOlderBasesReadAndTellTheirLength) {
  const pb::Profile form = vantrel_core::encode::profile(testing::profile("p", {"a.example", "b.example"}));
  const std::string encoded = encode_deterministic(form);
  const SyncedBase packed = profile_base(form, 4);
  ASSERT_TRUE(packed.payload.starts_with(kCompressedBasePrefix));
  const SyncedBase older{4, vantrel_runtime::base64_encode(encoded, vantrel_runtime::kBase64Standard)};
  for (const SyncedBase& base : {packed, older}) {
    SCOPED_TRACE(base.payload);
    EXPECT_EQ(base_payload_bytes(base.payload), encoded);
    EXPECT_EQ(base_payload_size(base.payload), encoded.size());
    EXPECT_EQ(decode_profile_base(base), vantrel_core::decode::profile(form).value());
  }
  std::string damaged = packed.payload;
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(decode_profile_base(SyncedBase{4, damaged}).has_value());
  EXPECT_FALSE(decode_profile_base(SyncedBase{4, std::string(kCompressedBasePrefix) + "AAAA"}).has_value());
  // Site lists pack several times over.
  std::vector<std::string> sites;
  for (int i = 0; i < 5000; ++i) sites.push_back("site-" + std::to_string(i) + ".example");
  const pb::Profile big = vantrel_core::encode::profile(testing::profile("big", sites));
  EXPECT_LT(profile_base(big, 1).payload.size() * 3, encode_deterministic(big).size());
}

TEST(Digests, BrokenBasesDecodeToNothing) {
  const auto good = profile_base(vantrel_core::encode::profile(testing::profile("p")), 1);
  ASSERT_TRUE(decode_profile_base(good).has_value());
  for (const std::string& payload : {std::string("not base64!"), std::string("AAA"),  // bad padding
                                     std::string("/////w=="),                         // not a message
                                     good.payload + "="}) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(decode_profile_base(SyncedBase{1, payload}).has_value());
  }
}

}  // namespace
}  // namespace vantrel_sync::engine
