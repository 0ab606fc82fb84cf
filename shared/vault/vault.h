// The vault: one 32-byte key per account, handed between the account's devices by wrapping it to a
// device's P-256 public key, and used to seal small records under a caller-chosen context.
//
// Every function here is pure computation over its arguments (apart from drawing random bytes) and may
// be called from any thread at once. Every error text begins with "vault: ".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"

namespace vantrel_vault {

inline constexpr std::size_t kVaultKeyLen = 32;
inline constexpr std::size_t kPublicKeyLen = 65;  // SEC1 uncompressed: 0x04, X, Y
inline constexpr std::size_t kNonceLen = 24;
inline constexpr std::size_t kTagLen = 16;
inline constexpr std::size_t kWrappedKeyLen = kPublicKeyLen + kNonceLen + kVaultKeyLen + kTagLen;  // 137
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;                                  // 40

// 32 bytes from the operating system's random source.
Bytes mint_vault_key();

// A device's P-256 private scalar (non-zero, below the group order). The scalar is wiped when the value
// is destroyed.
class DeviceKeypair {
 public:
  // A new key pair with a uniformly random non-zero scalar.
  static DeviceKeypair generate();
  // From the 32-byte big-endian storage form; refuses a wrong length, zero or a scalar >= the order.
  static vantrel_runtime::Result<DeviceKeypair> from_secret_bytes(ByteView stored);

  DeviceKeypair(const DeviceKeypair&) = default;
  DeviceKeypair& operator=(const DeviceKeypair&) = default;
  ~DeviceKeypair();

  // The storage form: the scalar, 32 bytes big-endian. The caller keeps it owner-only.
  std::array<std::uint8_t, 32> to_secret_bytes() const { return scalar_; }
  // The public point, SEC1 uncompressed (65 bytes).
  std::array<std::uint8_t, kPublicKeyLen> public_key_sec1() const;

 private:
  explicit DeviceKeypair(const std::array<std::uint8_t, 32>& scalar) : scalar_(scalar) {}
  std::array<std::uint8_t, 32> scalar_{};

  friend vantrel_runtime::Result<Bytes> unwrap_vault_key(const DeviceKeypair& device, ByteView wrapped);
};

// Wraps the vault key to a recipient's public key (SEC1: 65 bytes beginning 0x04, or 33 bytes beginning
// 0x02/0x03; the hybrid forms are refused): ephemeral ECDH, HKDF with the wrap label, XChaCha20-Poly1305.
// Returns the 137-byte blob.
vantrel_runtime::Result<Bytes> wrap_vault_key(ByteView recipient_public_key, ByteView vault_key);

// Reverses wrap_vault_key with the recipient's key pair; returns the 32-byte vault key. The blob's
// ephemeral key must be the uncompressed form (first byte 0x04).
vantrel_runtime::Result<Bytes> unwrap_vault_key(const DeviceKeypair& device, ByteView wrapped);

// Short readable name of a key: "XXXX-XXXX-XXXX-XXXX" in Crockford base-32; nothing for empty input.
std::optional<std::string> key_fingerprint(ByteView key);

// Stable, non-reversible name of an account: 32 lower-case hex digits; nothing when the id is blank.
std::optional<std::string> account_scope(std::string_view account_id);

// Seals a plaintext under the vault key with `context` as associated data: nonce (24) || ciphertext || tag
// (16). The context is not stored: unseal needs the same one.
vantrel_runtime::Result<Bytes> seal(ByteView vault_key, ByteView context, ByteView plaintext);

// Opens a sealed blob; refuses a wrong key, a wrong context or any change to the blob.
vantrel_runtime::Result<Bytes> unseal(ByteView vault_key, ByteView context, ByteView sealed);

}  // namespace vantrel_vault
