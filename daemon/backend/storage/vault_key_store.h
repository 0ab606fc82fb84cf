// The vault key and the learned places sealed with it, kept apart per signed-in account: each account
// has its scope directory data/"vault"/<scope>, where <scope> is the 32 lower-case hex digits the vault
// derives from the account. Legacy unscoped files in the data directory are read while no scope is
// recorded, moved into the scope at sign-in and erased on an account switch. The device key pair
// (vault_device_key.bin) is never scoped, moved or erased here.
//
// No locks: each file change is one rename or one removal; the sync glue calls these one at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::storage {

// The scope recorded in the sync checkpoint ("vault_account_scope"), read without its lock; a
// checkpoint that cannot be read counts as none. The value is returned as stored: the path functions
// refuse it when it is not a scope the vault makes.
std::optional<std::string> stored_vault_account_scope();
// Replaces how the checkpoint's scope is read (the sync engine installs its own loader).
void set_vault_account_scope_reader(std::function<std::optional<std::string>()> reader);
// Where the default reader learns the scope without reading the checkpoint: the scope (itself
// possibly none) when the checkpoint on disk is the one this process last read or saved, nothing
// when that is not known. A checkpoint holds every merge base, so reading it whole for its scope on
// each call would cost a large account its size in memory every time.
using KnownCheckpointScope = std::function<std::optional<std::optional<std::string>>()>;
void set_known_checkpoint_scope(KnownCheckpointScope known);

// Moves an existing key into `scope`'s directory: the previous scope's key when given and different,
// else the legacy key. True when a key moved; false when the scope already holds one or there was
// nothing to move.
vantrel_runtime::Result<bool> migrate_vault_key_into_scope(std::string_view scope,
                                                           std::optional<std::string_view> previous);
// Erases the scope's learned places and key and removes the directory when it is then empty. True
// when a key was erased; false for no scope or no key.
vantrel_runtime::Result<bool> forget_vault_key_for_scope(std::optional<std::string_view> scope);
// Erases the legacy learned places and key. True when a key was erased.
vantrel_runtime::Result<bool> forget_legacy_unscoped_vault_key();

}  // namespace vantrel_daemon_backend::storage
