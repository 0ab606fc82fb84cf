// The daemon's small state stores beside the profile store: the local-dirty set (which rows hold edits
// not yet pushed), the captured Wi-Fi networks, the control-DNS state and the wrong-password counts. The
// notification and block-strictness preferences live in their own modules
// (daemon/backend/alerts/notification_prefs.h, daemon/backend/storage/block_strictness.h) on the same
// machinery.
//
// Each store is rewritten whole through "<name>.json.tmp" and a rename, owner-only (0600). An absent
// file means the defaults. A file that exists but cannot be read is never silently replaced: it is
// logged with the "fail-closed" prefix and a copy is kept beside it ("<name>.unreadable-<ms>") before
// any later save may replace it, so nothing it held (the resolvers saved before a DNS takeover, the
// pending-edit flags) is lost for good.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/locks/password_tries.h"
#include "daemon/executor/control_dns/control_dns_state.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::storage {

// ---- Local-dirty set (vantrel_local_dirty.json, schema version 1) ----

struct LocalDirtyState {
  std::set<std::string> block_lists;  // ids edited here and not yet pushed
  std::set<std::string> profiles;
  bool operator==(const LocalDirtyState&) const = default;
};

// Never fails: an unresolvable path or an absent file gives empty sets; an unreadable file gives
// `unreadable_local_dirty`.
LocalDirtyState load_local_dirty();
// The reserved lockdown profile id is never written.
vantrel_runtime::Result<void> save_local_dirty(const LocalDirtyState& state);
// The bytes save_local_dirty writes for `state`.
std::string local_dirty_text(const LocalDirtyState& state);
// Every stored profile counts as pending (so no pull overwrites an edit that may not have been pushed);
// no block list does. Logged at ERROR; not written back.
LocalDirtyState unreadable_local_dirty(const std::filesystem::path& path, std::string_view error);

// ---- Captured networks (captured_networks.json, not versioned) ----

inline constexpr std::size_t kMaxCapturedNetworks = 64;

struct CapturedNetwork {
  std::string nickname;
  std::int64_t last_seen_unix = 0;
  std::vector<std::string> bssid_hashes;  // hash texts
  bool operator==(const CapturedNetwork&) const = default;
};
struct CapturedNetworkStore {
  std::vector<CapturedNetwork> networks;  // most recently seen first, at most 64
  bool operator==(const CapturedNetworkStore&) const = default;
};

// Never fails: a missing or unreadable file gives an empty list (an unreadable one is logged and kept).
CapturedNetworkStore load_captured_networks();
// Merges one capture into the stored list and rewrites it. Captures are serialised within the process,
// so two at once cannot lose one. Hashes that are blank after trimming are dropped; with none left
// nothing is read or written.
vantrel_runtime::Result<void> record_captured_network_with_bssids(
    const std::vector<std::string>& bssid_hashes, std::optional<std::string_view> nickname,
    std::int64_t captured_at_unix);
// The stored networks merged with the on-network leaves of the stored profiles, for the user to pick
// from. Writes nothing.
std::vector<CapturedNetwork> list_captured_networks_merged();
// The merge behind it, for a given stored list and profile leaves (nickname, hash texts).
std::vector<CapturedNetwork> merge_captured_networks(
    std::vector<CapturedNetwork> stored,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& leaves);

// ---- Control-DNS state (control_dns.json, schema version 1) ----

// Control DNS's own records (daemon/executor/control_dns/), kept here on disk.
using vantrel_daemon_executor::control_dns::ControlDnsState;
using vantrel_daemon_executor::control_dns::DnsBackup;

// The state, or the read or load error ("not valid JSON: ...", "stored schema_version 2 is newer than
// supported 1", "migrated document did not deserialize: missing field `enabled`"). An absent file is the
// default state. An unreadable file is logged "fail-closed" and a copy kept before the error returns.
vantrel_runtime::Result<ControlDnsState> load_control_dns_state();
vantrel_runtime::Result<void> save_control_dns_state(const ControlDnsState& state);

// ---- Wrong passwords (password_tries.json, schema version 1) ----

// Per profile id, the wrong passwords given to its password lock and when the last one was; a profile
// without wrong passwords since its last right one has no entry.
using PasswordTriesMap = std::map<std::string, vantrel_core::password_tries::PasswordTries>;

// The stored counts. An absent file gives none. A file that exists but cannot be read is logged
// "fail-closed", a copy is kept, and every password-locked profile is taken to have used its free
// tries (`unreadable` set): losing the counts must not hand out fresh guesses.
struct LoadedPasswordTries {
  PasswordTriesMap tries;
  bool unreadable = false;
};
LoadedPasswordTries load_password_tries();
vantrel_runtime::Result<void> save_password_tries(const PasswordTriesMap& tries);
vantrel_runtime::Result<PasswordTriesMap> decode_password_tries(std::string_view text);

// ---- The documents' decoders (what the loaders run on a file's text) ----

vantrel_runtime::Result<LocalDirtyState> decode_local_dirty(std::string_view text);
vantrel_runtime::Result<CapturedNetworkStore> decode_captured_networks(std::string_view text);
vantrel_runtime::Result<ControlDnsState> decode_control_dns_state(std::string_view text);

// ---- Shared by the versioned stores ----

// Pretty-printed (two spaces), keys sorted, "schema_version" set, written owner-only through
// "<name>.json.tmp".
vantrel_runtime::Result<void> save_versioned_document(const std::filesystem::path& path,
                                                      nlohmann::json document, std::uint32_t version);

// Reads a versioned store file: nothing when it is absent; its text otherwise. A file that exists but
// cannot be read is logged "fail-closed" under `store` and a copy kept, and the error returned.
vantrel_runtime::Result<std::optional<std::string>> read_small_store(const std::filesystem::path& path,
                                                                     std::string_view store);
// Logs a store that could not be loaded with the "fail-closed" prefix and keeps a copy of it.
void keep_unreadable_store(const std::filesystem::path& path, std::string_view store, std::string_view error);

}  // namespace vantrel_daemon_backend::storage
