#include "shared/vault/vault.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "shared/runtime/hex.h"
#include "shared/runtime/unicode.h"
#include "shared/vault/labels.h"

namespace vantrel_vault {
namespace {

// The curve library's one text for an invalid scalar or point.
constexpr std::string_view kCurveError = "crypto error";

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_clear_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

const EC_GROUP* p256() {
  // Built once and never freed: the group is immutable and shared by every thread.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (group == nullptr) std::abort();
  return group;
}

BnPtr scalar_bn(const std::array<std::uint8_t, 32>& scalar) {
  return BnPtr(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr), BN_clear_free);
}

// Whether 32 big-endian bytes are a valid private scalar: 0 < d < n.
bool valid_scalar(const std::array<std::uint8_t, 32>& scalar) {
  BnPtr d = scalar_bn(scalar);
  if (!d || BN_is_zero(d.get())) return false;
  return BN_cmp(d.get(), EC_GROUP_get0_order(p256())) < 0;
}

std::array<std::uint8_t, 32> random_scalar() {
  std::array<std::uint8_t, 32> scalar{};
  // Rejection sampling keeps the scalar uniform; a retry happens with probability about 2^-32.
  do {
    crypto::random_bytes(scalar);
  } while (!valid_scalar(scalar));
  return scalar;
}

// Which SEC1 encodings a caller accepts. X9.62 also defines "hybrid" forms (0x06/0x07, X and Y plus a
// parity bit) that OpenSSL decodes too; no peer of ours writes them, so they are refused by length and
// first byte before the curve library sees the bytes, and a blob altered from 0x04 to 0x06 never unwraps.
enum class PointForms { Uncompressed, UncompressedOrCompressed };

// Decodes a P-256 point: 65 bytes beginning 0x04, or (where allowed) 33 bytes beginning 0x02/0x03.
// Refuses every other encoding, the point at infinity and points off the curve.
PointPtr decode_point(ByteView bytes, PointForms forms, BN_CTX* ctx) {
  const bool uncompressed = bytes.size() == kPublicKeyLen && bytes[0] == 0x04;
  const bool compressed = forms == PointForms::UncompressedOrCompressed && bytes.size() == 33 &&
                          (bytes[0] == 0x02 || bytes[0] == 0x03);
  PointPtr point(EC_POINT_new(p256()), EC_POINT_clear_free);
  if (!point || (!uncompressed && !compressed)) return PointPtr(nullptr, EC_POINT_clear_free);
  if (EC_POINT_oct2point(p256(), point.get(), bytes.data(), bytes.size(), ctx) != 1 ||
      EC_POINT_is_at_infinity(p256(), point.get()) == 1 ||
      EC_POINT_is_on_curve(p256(), point.get(), ctx) != 1) {
    return PointPtr(nullptr, EC_POINT_clear_free);
  }
  return point;
}

std::array<std::uint8_t, kPublicKeyLen> public_of(const std::array<std::uint8_t, 32>& scalar) {
  BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  BnPtr d = scalar_bn(scalar);
  PointPtr pub(EC_POINT_new(p256()), EC_POINT_clear_free);
  std::array<std::uint8_t, kPublicKeyLen> out{};
  if (!ctx || !d || !pub || EC_POINT_mul(p256(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1 ||
      EC_POINT_point2oct(p256(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                         ctx.get()) != out.size()) {
    std::abort();  // a valid scalar always has a public point
  }
  return out;
}

// ECDH: the X coordinate of scalar * point, 32 bytes big-endian.
bool ecdh_x(const std::array<std::uint8_t, 32>& scalar, const EC_POINT* peer, BN_CTX* ctx,
            std::array<std::uint8_t, 32>& out) {
  BnPtr d = scalar_bn(scalar);
  PointPtr shared(EC_POINT_new(p256()), EC_POINT_clear_free);
  BnPtr x(BN_new(), BN_clear_free);
  if (!d || !shared || !x || EC_POINT_mul(p256(), shared.get(), nullptr, peer, d.get(), ctx) != 1 ||
      EC_POINT_is_at_infinity(p256(), shared.get()) == 1 ||
      EC_POINT_get_affine_coordinates(p256(), shared.get(), x.get(), nullptr, ctx) != 1 ||
      BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) != static_cast<int>(out.size())) {
    return false;
  }
  return true;
}

std::string key_length_error(std::size_t got) {
  return "vault: vault key must be " + std::to_string(kVaultKeyLen) + " bytes, got " + std::to_string(got);
}

}  // namespace

Bytes mint_vault_key() {
  Bytes key(kVaultKeyLen);
  crypto::random_bytes(key);
  return key;
}

DeviceKeypair DeviceKeypair::generate() {
  std::array<std::uint8_t, 32> scalar = random_scalar();
  DeviceKeypair pair(scalar);
  crypto::wipe(scalar);
  return pair;
}

vantrel_runtime::Result<DeviceKeypair> DeviceKeypair::from_secret_bytes(ByteView stored) {
  if (stored.size() != 32) {
    return vantrel_runtime::fail("vault: invalid stored device key: " + std::to_string(stored.size()) +
                                 " bytes, expected " + std::to_string(32));
  }
  std::array<std::uint8_t, 32> scalar{};
  std::copy(stored.begin(), stored.end(), scalar.begin());
  if (!valid_scalar(scalar)) {
    crypto::wipe(scalar);
    return vantrel_runtime::fail("vault: invalid stored device key: " + std::string(kCurveError));
  }
  DeviceKeypair pair(scalar);
  crypto::wipe(scalar);
  return pair;
}

DeviceKeypair::~DeviceKeypair() {
  crypto::wipe(scalar_);
}

std::array<std::uint8_t, kPublicKeyLen> DeviceKeypair::public_key_sec1() const {
  return public_of(scalar_);
}

vantrel_runtime::Result<Bytes> wrap_vault_key(ByteView recipient_public_key, ByteView vault_key) {
  if (vault_key.size() != kVaultKeyLen) return vantrel_runtime::fail(key_length_error(vault_key.size()));
  BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) std::abort();
  PointPtr recipient = decode_point(recipient_public_key, PointForms::UncompressedOrCompressed, ctx.get());
  if (!recipient)
    return vantrel_runtime::fail("vault: invalid recipient public key: " + std::string(kCurveError));

  std::array<std::uint8_t, 32> ephemeral = random_scalar();
  std::array<std::uint8_t, 32> shared{};
  if (!ecdh_x(ephemeral, recipient.get(), ctx.get(), shared)) {
    crypto::wipe(ephemeral);
    return vantrel_runtime::fail("vault: invalid recipient public key: " + std::string(kCurveError));
  }
  const std::array<std::uint8_t, kPublicKeyLen> ephemeral_public = public_of(ephemeral);
  crypto::wipe(ephemeral);

  auto wrapping_key = crypto::hkdf_sha256(shared, as_bytes(labels::kWrap), 32);
  crypto::wipe(shared);
  if (!wrapping_key)
    return vantrel_runtime::fail("vault: HKDF expand failed: " + wrapping_key.error().message);

  Bytes out(kWrappedKeyLen);
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), out.begin());
  std::uint8_t* nonce = out.data() + kPublicKeyLen;
  crypto::random_bytes({nonce, kNonceLen});
  unsigned long long cipher_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kPublicKeyLen + kNonceLen,
                                                            &cipher_len, vault_key.data(), vault_key.size(),
                                                            nullptr, 0, nullptr, nonce, wrapping_key->data());
  crypto::wipe(*wrapping_key);
  if (rc != 0 || cipher_len != kVaultKeyLen + kTagLen)
    return vantrel_runtime::fail("vault: wrap encryption failed");
  return out;
}

vantrel_runtime::Result<Bytes> unwrap_vault_key(const DeviceKeypair& device, ByteView wrapped) {
  if (wrapped.size() <= kPublicKeyLen + kNonceLen - 1)
    return vantrel_runtime::fail("vault: wrapped key blob too short");
  BnCtxPtr ctx(BN_CTX_new(), BN_CTX_free);
  if (!ctx) std::abort();
  PointPtr ephemeral = decode_point(wrapped.subspan(0, kPublicKeyLen), PointForms::Uncompressed, ctx.get());
  if (!ephemeral)
    return vantrel_runtime::fail("vault: invalid ephemeral public key in blob: " + std::string(kCurveError));

  std::array<std::uint8_t, 32> shared{};
  if (!ecdh_x(device.scalar_, ephemeral.get(), ctx.get(), shared)) {
    return vantrel_runtime::fail("vault: invalid ephemeral public key in blob: " + std::string(kCurveError));
  }
  auto wrapping_key = crypto::hkdf_sha256(shared, as_bytes(labels::kWrap), 32);
  crypto::wipe(shared);
  if (!wrapping_key)
    return vantrel_runtime::fail("vault: HKDF expand failed: " + wrapping_key.error().message);

  const std::uint8_t* nonce = wrapped.data() + kPublicKeyLen;
  ByteView cipher = wrapped.subspan(kPublicKeyLen + kNonceLen);
  Bytes plain(cipher.size() >= kTagLen ? cipher.size() - kTagLen : 0);
  unsigned long long plain_len = 0;
  const int rc = cipher.size() < kTagLen ? -1
                                         : crypto_aead_xchacha20poly1305_ietf_decrypt(
                                               plain.data(), &plain_len, nullptr, cipher.data(),
                                               cipher.size(), nullptr, 0, nonce, wrapping_key->data());
  crypto::wipe(*wrapping_key);
  if (rc != 0) return vantrel_runtime::fail("vault: unwrap failed (wrong key or tampered blob)");
  if (plain_len != kVaultKeyLen) {
    crypto::wipe(plain);
    return vantrel_runtime::fail("vault: unwrapped key has unexpected length");
  }
  return plain;
}

std::optional<std::string> key_fingerprint(ByteView key) {
  if (key.empty()) return std::nullopt;
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  const auto digest = crypto::sha256({as_bytes(labels::kFingerprint), key});
  // 80 bits, most significant first, five bits per digit.
  std::string out;
  int bits = 0;
  std::uint32_t acc = 0;
  int digits = 0;
  for (int i = 0; i < 10; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 5) {
      if (digits > 0 && digits % 4 == 0) out.push_back('-');
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 0x1f]);
      bits -= 5;
      ++digits;
    }
  }
  return out;
}

std::optional<std::string> account_scope(std::string_view account_id) {
  const std::string_view trimmed = vantrel_runtime::trim_white_space(account_id);
  if (trimmed.empty()) return std::nullopt;
  const auto digest = crypto::sha256({as_bytes(labels::kAccountScope), as_bytes(trimmed)});
  return vantrel_runtime::hex_encode(std::span(digest).first(16));
}

vantrel_runtime::Result<Bytes> seal(ByteView vault_key, ByteView context, ByteView plaintext) {
  if (vault_key.size() != kVaultKeyLen) return vantrel_runtime::fail(key_length_error(vault_key.size()));
  crypto::ensure_sodium();
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  crypto::random_bytes({out.data(), kNonceLen});
  unsigned long long cipher_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonceLen, &cipher_len, plaintext.data(),
                                                 plaintext.size(), context.data(), context.size(), nullptr,
                                                 out.data(), vault_key.data()) != 0 ||
      cipher_len != plaintext.size() + kTagLen) {
    return vantrel_runtime::fail("vault: seal encryption failed");
  }
  return out;
}

vantrel_runtime::Result<Bytes> unseal(ByteView vault_key, ByteView context, ByteView sealed) {
  if (sealed.size() < kNonceLen) return vantrel_runtime::fail("vault: sealed blob too short");
  if (vault_key.size() != kVaultKeyLen) return vantrel_runtime::fail(key_length_error(vault_key.size()));
  crypto::ensure_sodium();
  static constexpr std::string_view kUnsealFailed =
      "vault: unseal failed (wrong vault key, wrong context, or tampered blob)";
  ByteView cipher = sealed.subspan(kNonceLen);
  if (cipher.size() < kTagLen) return vantrel_runtime::fail(std::string(kUnsealFailed));
  Bytes plain(cipher.size() - kTagLen);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, cipher.data(),
                                                 cipher.size(), context.data(), context.size(), sealed.data(),
                                                 vault_key.data()) != 0) {
    return vantrel_runtime::fail(std::string(kUnsealFailed));
  }
  plain.resize(plain_len);
  return plain;
}

}  // namespace vantrel_vault
