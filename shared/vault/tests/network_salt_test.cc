#include "shared/vault/network_salt.h"

#include <gtest/gtest.h>

#include "shared/vault/vault.h"

namespace vantrel_vault {
namespace {

TEST(NetworkSaltTest, DeterministicAndKeyChecked) {
  const Bytes key = mint_vault_key();
  EXPECT_EQ(*derive_network_salt(key), *derive_network_salt(key));
  EXPECT_NE(*derive_network_salt(key), *derive_network_salt(mint_vault_key()));
  EXPECT_EQ(derive_network_salt(Bytes(31)).error().message,
            "vault: vault key must be 32 bytes to derive the network salt, got 31");
}

TEST(NetworkSaltTest, HashChangesWithEveryBit) {
  const auto salt = *derive_network_salt(mint_vault_key());
  const Bssid bssid{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const auto base = hash_bssid(salt, bssid);
  EXPECT_EQ(base, hash_bssid(salt, bssid));
  for (int bit = 0; bit < 48; ++bit) {
    Bssid changed = bssid;
    changed[bit / 8] ^= static_cast<std::uint8_t>(1 << (bit % 8));
    EXPECT_NE(hash_bssid(salt, changed), base);
  }
  auto salt2 = salt;
  salt2[0] ^= 1;
  EXPECT_NE(hash_bssid(salt2, bssid), base);
}

TEST(ParseBssidTest, Table) {
  EXPECT_EQ(parse_bssid(" AA:bb:0c:1:2:3 "), (Bssid{0xaa, 0xbb, 0x0c, 0x01, 0x02, 0x03}));
  for (const char* bad : {"aa-bb-cc-dd-ee-ff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:00", "aaa:bb:cc:dd:ee:ff",
                          "00:00:00:00:00:00", "02:00:00:00:00:00", ":aa:bb:cc:dd:ee",
                          "aa:bb:cc:dd:ee:ff:", "aa:bb::dd:ee:ff", "g0:bb:cc:dd:ee:ff", ""}) {
    EXPECT_FALSE(parse_bssid(bad)) << bad;
  }
  EXPECT_TRUE(parse_bssid("02:00:00:00:00:01"));
}

}  // namespace
}  // namespace vantrel_vault
