// The on-disk store of this device's two vault keys: the account's vault key ("vault_key.bin", per
// account scope) and this device's own key pair ("vault_device_key.bin", one per device).
//
// Both files are owner-only from the moment they exist and are replaced whole (a staged file created
// 0600 with O_EXCL, flushed, renamed, the folder flushed), so a reader sees the old key or the new
// one, never a part and never a moment in which another user could read it. Only a file that does
// not exist counts as no key: any other failure to look at it is an error, so that whoever asks fails
// closed instead of treating an unreadable key as a device without one.
//
// Blocking file operations; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "shared/runtime/error.h"
#include "shared/vault/crypto.h"
#include "shared/vault/vault.h"

namespace vantrel_daemon_backend::vault {

using VaultKey = std::array<std::uint8_t, 32>;

// Replaces `path` with `bytes`, owner-only, creating missing parent folders (owner-only as well).
vantrel_runtime::Result<void> write_private_file(const std::filesystem::path& path,
                                                 vantrel_vault::ByteView bytes);

struct VaultStore {
  std::filesystem::path device_key_path;
  std::filesystem::path vault_key_path;

  // Whether the vault key file exists; an error when that cannot be told (no search permission on its
  // folder, an I/O error).
  vantrel_runtime::Result<bool> has_vault_key() const;
  // The key; nothing when its file does not exist.
  vantrel_runtime::Result<std::optional<VaultKey>> load_vault_key() const;
  vantrel_runtime::Result<std::optional<vantrel_vault::DeviceKeypair>> load_device_keypair() const;
  // The stored key pair, or a new one written owner-only when none is stored.
  vantrel_runtime::Result<vantrel_vault::DeviceKeypair> load_or_create_device_keypair() const;
};

}  // namespace vantrel_daemon_backend::vault
