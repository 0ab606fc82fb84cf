#include "shared/vault/beacon.h"

#include <gtest/gtest.h>

#include "shared/vault/vault.h"

namespace vantrel_vault {
namespace {

TEST(BeaconTest, SliceRoundsTowardsMinusInfinity) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0},   {899, 0},   {900, 1},
                                                         {-1, -1}, {-900, -1}, {-901, -2}};
  for (auto [secs, slice] : cases) EXPECT_EQ(beacon_slice(secs), slice) << secs;
}

TEST(BeaconTest, SameKeySameSliceAgree) {
  const Bytes key = mint_vault_key();
  EXPECT_EQ(*beacon_uuid(key, 5), *beacon_uuid(key, 5));
  EXPECT_NE(*beacon_uuid(key, 5), *beacon_uuid(key, 6));
  EXPECT_NE(*beacon_uuid(key, -5), *beacon_uuid(key, 5));
  EXPECT_EQ(beacon_uuid(Bytes(3), 0).error().message,
            "vault: vault key must be 32 bytes to derive a beacon uuid, got 3");
}

TEST(BeaconTest, WindowOrder) {
  const Bytes key = mint_vault_key();
  const std::int64_t now = 1'700'000'000;
  const std::int64_t s = beacon_slice(now);
  auto w = beacon_uuid_window(key, now, 2, 1);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->size(), 4u);
  EXPECT_EQ((*w)[0], *beacon_uuid(key, s));
  EXPECT_EQ((*w)[1], *beacon_uuid(key, s - 1));
  EXPECT_EQ((*w)[2], *beacon_uuid(key, s - 2));
  EXPECT_EQ((*w)[3], *beacon_uuid(key, s + 1));
  EXPECT_EQ(beacon_uuid_window(key, now, 0, 0)->size(), 1u);
  EXPECT_FALSE(beacon_uuid_window(Bytes(1), now, 1, 1));
}

TEST(BeaconTest, TextForms) {
  const BeaconUuid id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  const std::string text = format_beacon_uuid(id);
  EXPECT_EQ(text, "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(parse_beacon_uuid(text), id);
  EXPECT_EQ(parse_beacon_uuid(" 01234567-89AB-CDEF-FEDC-BA9876543210 "), id);
  EXPECT_EQ(parse_beacon_uuid("0123456789abcdeffedcba9876543210"), id);
  EXPECT_EQ(parse_beacon_uuid("0-1234567-89abcdef-fedcba98765432-10"), id);
  EXPECT_FALSE(parse_beacon_uuid("0123456789abcdeffedcba987654321"));
  EXPECT_FALSE(parse_beacon_uuid("0123456789abcdeffedcba98765432100"));
  EXPECT_FALSE(parse_beacon_uuid("0123456789abcdeffedcba987654321x"));
  EXPECT_FALSE(parse_beacon_uuid("01234567 89ab-cdef-fedc-ba9876543210"));
}

}  // namespace
}  // namespace vantrel_vault
