// Code identity of the copies the guarded tier installs: a folder carries "vantrel.manifest" (one
// line "<sha256 in hex>  <file name>" per carried file, the format sha256sum writes) and
// "vantrel.manifest.sig" (the 64-byte detached ed25519 signature of the manifest's bytes). A copy
// is ours when the signature holds for a key we know and every other file in the folder is a
// regular file listed with its digest.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::code_identity {

inline constexpr std::string_view kManifestName = "vantrel.manifest";
inline constexpr std::string_view kSignatureName = "vantrel.manifest.sig";

using PublicKey = std::array<std::uint8_t, 32>;
using SecretKey = std::array<std::uint8_t, 64>;

struct ManifestEntry {
  std::string sha256;  // 64 lower-case hex digits
  std::string name;    // a plain file name: no slash, not "." or ".."
  bool operator==(const ManifestEntry&) const = default;
};

std::string manifest_text(const std::vector<ManifestEntry>& entries);
// Strict: every line "<64 hex>  <name>" ending in a newline, names plain and unique.
vantrel_runtime::Result<std::vector<ManifestEntry>> parse_manifest(std::string_view text);

// The SHA-256 of a regular file, read without following a link at its name.
vantrel_runtime::Result<std::string> sha256_of_file(const std::filesystem::path& path);

// The signing key's name: the first 16 hex digits of the SHA-256 of the public key.
std::string key_id(const PublicKey& key);
vantrel_runtime::Result<PublicKey> public_key_from_hex(std::string_view hex);

std::array<std::uint8_t, 64> sign(std::string_view manifest, const SecretKey& key);
bool signature_holds(std::string_view manifest, std::span<const std::uint8_t> signature,
                     const PublicKey& key);

// Writes the manifest of every regular file in `dir` (but the manifest pair) and its signature.
vantrel_runtime::Result<void> sign_folder(const std::filesystem::path& dir, const SecretKey& key);

// Checks the folder as described above; `required` names files that must be among those present.
vantrel_runtime::Result<void> verify_folder(const std::filesystem::path& dir, const PublicKey& key,
                                            const std::vector<std::string>& required = {});

// The key release copies are signed with (the build's VANTREL_RELEASE_PUBLIC_KEY); nothing in a
// build made without one, where no copy verifies.
std::optional<PublicKey> release_key();

// The key of this computer's own installation from source: `make install` makes it once, keeps its
// 32-byte seed in kInstallSecretKeyName (root's alone, 0600) and its public half, 64 hex digits on
// one line, in kInstallPublicKeyName, both in kInstallKeyDir; it signs what it installs with it.
inline constexpr std::string_view kInstallKeyDir = "/etc/vantrel";
inline constexpr std::string_view kInstallPublicKeyName = "signing-key.pub";
inline constexpr std::string_view kInstallSecretKeyName = "signing-key";

// The public half in `dir`, trusted only while the file and `dir` are root's and writable by no one
// else (a key another account could write would let that account sign copies); nothing otherwise.
std::optional<PublicKey> install_key(
    const std::filesystem::path& dir = std::filesystem::path(kInstallKeyDir));

// The keys a copy may be signed with: the release key, then this computer's install key.
std::vector<PublicKey> known_keys();

}  // namespace vantrel_platform::code_identity
