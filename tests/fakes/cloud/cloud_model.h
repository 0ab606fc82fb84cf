// The fake cloud's small model of the accounts it serves, for tests of the sync engine, the daemon's
// sync glue, the place relay and the partner features.
//
// Accounts are keyed by the test token's unverified "iss|sub" (make_test_token builds such tokens);
// the fake never checks a signature. Each account holds:
//   - a head revision and a history id (restore_history gives a new id, as a server restored from a
//     backup would); every applied write takes the next revision;
//   - its profiles and block lists, each at the revision of its last write, deletes kept as tombstones;
//   - the write ids it applied (a resent write, or one named among `unanswered_write_ids`, is answered
//     "already applied" with where it landed);
//   - the block-list bodies it holds by digest (learned from whole lists and from hold_body); a stub
//     naming another body is answered "body required";
//   - the partner approvals it granted, and the claims a test queues.
//
// PullChanges answers every row above `since_revision` (lists whose body the request can fill as
// stubs); PushChanges applies a write only when its row is still at `expected_base_revision`, else
// answers a conflict, and a push whose `expected_history_id` is not the account's applies nothing
// (every write is a conflict). An applied push rings the account's WatchSyncUpdates streams. With
// `refuses_recreating_deleted_rows` an upsert of a deleted row is always a conflict.
//
// Extending it: add fields to Account and a handler with FakeCloud::set_handler; handlers run on the
// fake's thread under its lock, with the account of the call's token.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "partners.pb.h"
#include "sync.pb.h"

namespace vantrel_test::fake_cloud {

namespace pb = ::vantrel_daemon_protobuf;

struct ProfileRow {
  pb::Profile profile;
  std::uint64_t revision = 0;
  bool deleted = false;
};

struct ListRow {
  pb::BlockList list;  // whole, with its entries
  std::uint64_t revision = 0;
  bool deleted = false;
};

// Where an applied write landed.
struct LandedWrite {
  std::string row_id;
  bool block_list = false;
  std::uint64_t revision = 0;
};

struct Grant {
  int kind = pb::UNLOCK_REQUEST_KIND_UNLOCK;  // any number: a newer server may grant kinds we do not know
  std::uint64_t duration_seconds = 0;
};

// One device of an account as the vault calls know it.
struct VaultDevice {
  std::string public_key;  // SEC1, as registered
  std::string name;
  std::string platform = "linux";
  int status = pb::VAULT_ENROLLMENT_STATUS_UNSPECIFIED;
  std::string wrapped_vault_key;  // set by an approval
  std::int64_t requested_at_ms = 0;
  // What ListVaultEnrollments shows in place of the registered key and the server's fingerprint (a
  // server that swaps keys or disagrees with itself); the registered key and no fingerprint when unset.
  std::optional<std::string> listed_public_key;
  std::string listed_fingerprint;
};

struct Account {
  std::uint64_t head = 0;
  std::string history_id = "history-1";
  std::map<std::string, ProfileRow> profiles;
  std::map<std::string, ListRow> lists;
  std::map<std::string, LandedWrite> writes;
  std::map<std::string, std::vector<std::string>> bodies;  // hex digest -> entries
  bool accepts_block_list_stubs = true;
  // An older server: an upsert of a deleted row is a conflict at the delete's revision, however often
  // it is sent.
  bool refuses_recreating_deleted_rows = false;
  std::optional<pb::TelemetryHint> telemetry_hint;
  std::map<std::pair<std::string, std::string>, Grant> approvals;  // (profile id, token)
  std::deque<pb::ClaimUnlockApprovalResponse> claims;
  std::vector<pb::ReportDisguiseAttemptRequest> disguise_reports;
  // The vault: whether a device was told it is the account's first (it then mints), and the devices
  // that registered a key, by device id.
  bool vault_exists = false;
  std::map<std::string, VaultDevice> vault_devices;

  // Test helpers: each write takes the next revision.
  std::uint64_t put_profile(pb::Profile profile);
  std::uint64_t delete_profile(const std::string& id);
  std::uint64_t put_block_list(pb::BlockList list);
  std::uint64_t delete_block_list(const std::string& id);
  void hold_body(std::vector<std::string> entries);
  // A new history id, as after a restore from a backup; the rows stay.
  void restore_history(std::string history_id);
  void grant(const std::string& profile_id, const std::string& token, int kind,
             std::uint64_t duration_seconds = 0);
  // An enrolled device's approval as the cloud records it: the key wrapped for `device_id`.
  void approve_enrollment(const std::string& device_id, std::string wrapped_vault_key);
};

// The revision of a row as PushChanges compares it: its last write (a delete too), 0 when never written.
std::uint64_t row_revision(const Account& account, const std::string& id, bool block_list);

pb::PullChangesResponse pull(const Account& account, const pb::PullChangesRequest& request);
// Applies what it can; `changed` says whether any row was written.
pb::PushChangesResponse push(Account& account, const pb::PushChangesRequest& request, bool* changed);
pb::VerifyApprovalTokenResponse verify(const Account& account, const pb::VerifyApprovalTokenRequest& request);

// A token the fake reads as the account `iss|sub`: "<header>.<payload>.<signature>" in base64url,
// with `exp` when given (the signature is not one).
std::string make_test_token(const std::string& iss, const std::string& sub, std::optional<std::int64_t> exp);
// "iss|sub" of a bearer value or token, without verifying it; empty when it does not read.
std::string account_of(std::string_view authorization);

}  // namespace vantrel_test::fake_cloud
