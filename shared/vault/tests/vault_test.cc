#include "shared/vault/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace vantrel_vault {
namespace {

using ::testing::HasSubstr;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(WrapTest, RoundTripAndFreshness) {
  const DeviceKeypair device = DeviceKeypair::generate();
  const Bytes key = mint_vault_key();
  ASSERT_EQ(key.size(), 32u);
  const auto pub = device.public_key_sec1();
  EXPECT_EQ(pub[0], 0x04);

  auto a = wrap_vault_key(pub, key);
  auto b = wrap_vault_key(pub, key);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 137u);
  EXPECT_NE(*a, *b) << "a fresh ephemeral key and nonce every time";
  auto back = unwrap_vault_key(device, *a);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, key);

  const DeviceKeypair other = DeviceKeypair::generate();
  auto wrong = unwrap_vault_key(other, *a);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "vault: unwrap failed (wrong key or tampered blob)");
}

TEST(WrapTest, AcceptsCompressedRecipientKey) {
  const DeviceKeypair device = DeviceKeypair::generate();
  const auto full = device.public_key_sec1();
  Bytes compressed(33);
  compressed[0] = (full[64] & 1) ? 0x03 : 0x02;
  std::copy(full.begin() + 1, full.begin() + 33, compressed.begin() + 1);
  const Bytes key = mint_vault_key();
  auto wrapped = wrap_vault_key(compressed, key);
  ASSERT_TRUE(wrapped) << wrapped.error().message;
  EXPECT_EQ(*unwrap_vault_key(device, *wrapped), key);
}

TEST(WrapTest, EveryByteFromTheNonceOnIsAuthenticated) {
  const DeviceKeypair device = DeviceKeypair::generate();
  const Bytes wrapped = *wrap_vault_key(device.public_key_sec1(), mint_vault_key());
  for (std::size_t i = 65; i < wrapped.size(); ++i) {
    Bytes tampered = wrapped;
    tampered[i] ^= 0x01;
    auto r = unwrap_vault_key(device, tampered);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().message, "vault: unwrap failed (wrong key or tampered blob)");
  }
}

TEST(WrapTest, Refusals) {
  const DeviceKeypair device = DeviceKeypair::generate();
  const Bytes wrapped = *wrap_vault_key(device.public_key_sec1(), mint_vault_key());

  EXPECT_EQ(unwrap_vault_key(device, Bytes(wrapped.begin(), wrapped.begin() + 88)).error().message,
            "vault: wrapped key blob too short");
  EXPECT_EQ(unwrap_vault_key(device, Bytes(wrapped.begin(), wrapped.begin() + 89)).error().message,
            "vault: unwrap failed (wrong key or tampered blob)");

  Bytes bad_point = wrapped;
  bad_point[1] ^= 0xff;  // X no longer on the curve
  EXPECT_EQ(unwrap_vault_key(device, bad_point).error().message,
            "vault: invalid ephemeral public key in blob: crypto error");

  EXPECT_EQ(wrap_vault_key(device.public_key_sec1(), Bytes(31)).error().message,
            "vault: vault key must be 32 bytes, got 31");
  EXPECT_EQ(wrap_vault_key(Bytes(65, 0x04), mint_vault_key()).error().message,
            "vault: invalid recipient public key: crypto error");
  EXPECT_EQ(wrap_vault_key(Bytes{}, mint_vault_key()).error().message,
            "vault: invalid recipient public key: crypto error");
}

// Only the encodings the wire format names get through: uncompressed (and compressed for a recipient).
// The X9.62 hybrid forms, the point at infinity, points off the curve and odd lengths are refused, and
// so is a wrapped blob whose first byte no longer says "uncompressed".
TEST(WrapTest, PointEncodings) {
  const DeviceKeypair device = DeviceKeypair::generate();
  const auto full = device.public_key_sec1();
  const bool y_odd = (full[64] & 1) != 0;
  const Bytes uncompressed(full.begin(), full.end());
  Bytes compressed(full.begin(), full.begin() + 33);
  compressed[0] = y_odd ? 0x03 : 0x02;
  Bytes hybrid = uncompressed;
  hybrid[0] = y_odd ? 0x07 : 0x06;  // the parity OpenSSL would accept
  Bytes hybrid_wrong_parity = uncompressed;
  hybrid_wrong_parity[0] = y_odd ? 0x06 : 0x07;
  Bytes off_curve = uncompressed;
  off_curve[64] ^= 0x01;
  Bytes compressed_as_04 = compressed;
  compressed_as_04[0] = 0x04;
  Bytes long_uncompressed = uncompressed;
  long_uncompressed.push_back(0);

  struct Case {
    const char* name;
    Bytes recipient;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"uncompressed", uncompressed, true},
      {"compressed", compressed, true},
      {"hybrid", hybrid, false},
      {"hybrid with the other parity", hybrid_wrong_parity, false},
      {"infinity", Bytes{0x00}, false},
      {"off the curve", off_curve, false},
      {"compressed length with 0x04", compressed_as_04, false},
      {"uncompressed plus a byte", long_uncompressed, false},
      {"uncompressed less a byte", Bytes(uncompressed.begin(), uncompressed.end() - 1), false},
  };
  const Bytes key = mint_vault_key();
  for (const Case& c : cases) {
    auto wrapped = wrap_vault_key(c.recipient, key);
    if (c.accepted) {
      ASSERT_TRUE(wrapped) << c.name << ": " << wrapped.error().message;
      EXPECT_EQ(*unwrap_vault_key(device, *wrapped), key) << c.name;
    } else {
      ASSERT_FALSE(wrapped) << c.name;
      EXPECT_EQ(wrapped.error().message, "vault: invalid recipient public key: crypto error") << c.name;
    }
  }

  // The blob's ephemeral key: every first byte but 0x04 is refused, including the hybrid byte of the
  // right parity, which the curve library alone would accept.
  const Bytes wrapped = *wrap_vault_key(uncompressed, key);
  const bool eph_y_odd = (wrapped[64] & 1) != 0;
  for (std::uint8_t head : {std::uint8_t{0x00}, std::uint8_t{0x02}, std::uint8_t{0x03}, std::uint8_t{0x06},
                            std::uint8_t{0x07}, std::uint8_t{0x05}, std::uint8_t{0xff}}) {
    Bytes tampered = wrapped;
    tampered[0] = head;
    auto r = unwrap_vault_key(device, tampered);
    ASSERT_FALSE(r) << "head " << int(head) << (head == (eph_y_odd ? 0x07 : 0x06) ? " (hybrid)" : "");
    EXPECT_EQ(r.error().message, "vault: invalid ephemeral public key in blob: crypto error") << int(head);
  }
}

TEST(DeviceKeypairTest, StorageRoundTripAndInvalidScalars) {
  const DeviceKeypair a = DeviceKeypair::generate();
  const auto stored = a.to_secret_bytes();
  auto b = DeviceKeypair::from_secret_bytes(stored);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->public_key_sec1(), a.public_key_sec1());

  EXPECT_EQ(DeviceKeypair::from_secret_bytes(Bytes(32, 0)).error().message,
            "vault: invalid stored device key: crypto error");
  EXPECT_EQ(DeviceKeypair::from_secret_bytes(Bytes(32, 0xff)).error().message,
            "vault: invalid stored device key: crypto error");
  EXPECT_EQ(DeviceKeypair::from_secret_bytes(Bytes(31, 1)).error().message,
            "vault: invalid stored device key: 31 bytes, expected 32");
}

TEST(DeviceKeypairTest, KnownScalarOneGivesTheGenerator) {
  Bytes one(32, 0);
  one[31] = 1;
  const auto pub = DeviceKeypair::from_secret_bytes(one)->public_key_sec1();
  // The P-256 base point's X coordinate begins 6B17D1F2.
  EXPECT_EQ(pub[1], 0x6b);
  EXPECT_EQ(pub[2], 0x17);
  EXPECT_EQ(pub[3], 0xd1);
  EXPECT_EQ(pub[4], 0xf2);
}

TEST(SealTest, SizesContextsAndKeys) {
  const Bytes key = mint_vault_key();
  const Bytes ctx = bytes_of("geofence");
  for (std::size_t len : {0u, 1u, 100u, 4096u}) {
    const Bytes plain(len, 0x5a);
    auto sealed = seal(key, ctx, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), len + 40);
    auto opened = unseal(key, ctx, *sealed);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
  const Bytes sealed = *seal(key, ctx, bytes_of("secret place"));
  const std::string refused = "vault: unseal failed (wrong vault key, wrong context, or tampered blob)";
  EXPECT_EQ(unseal(key, bytes_of("places"), sealed).error().message, refused);
  EXPECT_EQ(unseal(mint_vault_key(), ctx, sealed).error().message, refused);
  Bytes tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(unseal(key, ctx, tampered).error().message, refused);
  EXPECT_EQ(unseal(key, ctx, Bytes(39)).error().message, refused);
  EXPECT_EQ(unseal(key, ctx, Bytes(24)).error().message, refused);
}

TEST(SealTest, LengthChecksInOrder) {
  // A too-short blob is reported before a wrong key length.
  EXPECT_EQ(unseal(Bytes(5), {}, Bytes(23)).error().message, "vault: sealed blob too short");
  EXPECT_EQ(unseal(Bytes(5), {}, Bytes(40)).error().message, "vault: vault key must be 32 bytes, got 5");
  EXPECT_EQ(seal(Bytes(33), {}, {}).error().message, "vault: vault key must be 32 bytes, got 33");
}

TEST(FingerprintTest, Shape) {
  EXPECT_FALSE(key_fingerprint({}));
  std::set<std::string> seen;
  for (int i = 1; i <= 64; ++i) {
    const Bytes key(static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    const std::string fp = *key_fingerprint(key);
    ASSERT_EQ(fp.size(), 19u);
    EXPECT_EQ(fp[4], '-');
    EXPECT_EQ(fp[9], '-');
    EXPECT_EQ(fp[14], '-');
    EXPECT_EQ(fp.find_first_of("ILOUilou"), std::string::npos) << fp;
    seen.insert(fp);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_EQ(key_fingerprint(bytes_of("k")), key_fingerprint(bytes_of("k")));
}

TEST(AccountScopeTest, TrimmedAndStable) {
  const auto a = account_scope("user-123");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(account_scope("  user-123\t\u00a0"), a);
  EXPECT_NE(account_scope("user-124"), a);
  EXPECT_FALSE(account_scope(""));
  EXPECT_FALSE(account_scope(" \u3000 "));
}

TEST(VaultConcurrencyTest, ManyThreadsSealAndWrapAtOnce) {
  const Bytes key = mint_vault_key();
  const DeviceKeypair device = DeviceKeypair::generate();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto s = seal(key, bytes_of("c"), bytes_of("payload"));
        if (!s || !unseal(key, bytes_of("c"), *s)) ++failures;
        auto w = wrap_vault_key(device.public_key_sec1(), key);
        if (!w || unwrap_vault_key(device, *w) != key) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vantrel_vault

namespace vantrel_vault {
namespace {

// RFC 5869 test case 3: an absent salt must behave as HashLen zero bytes, since the derived bytes cross
// devices.
TEST(HkdfTest, Rfc5869CaseThree) {
  const Bytes ikm(22, 0x0b);
  auto okm = crypto::hkdf_sha256(ikm, {}, 42);
  ASSERT_TRUE(okm);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto b : *okm) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xf]);
  }
  EXPECT_EQ(hex, "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

}  // namespace
}  // namespace vantrel_vault
