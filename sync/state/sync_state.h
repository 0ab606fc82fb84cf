// vantrel_sync::state: the sync checkpoint, what this device remembers between sync rounds about
// its relationship with the cloud: how far the pull stream is applied, what the server last held
// for every row, the merge base of every row, the pushed writes still waiting for an answer, this
// device's cloud identity and which account the local catalog belongs to.
//
// This file holds the record, its JSON file form and its own operations; reading and writing the
// file under the checkpoint lock is checkpoint.h. The record is a plain value: every change of the
// stored file goes through CheckpointLock (take the lock, load or read, change, save).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/domain.h"
#include "shared/runtime/error.h"
#include "shared/runtime/random.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_sync::state {

using ServedBreak = vantrel_core::peer_clock::ServedBreak;

// What the server holds for one row, as last learned.
struct RemoteProfileMeta {
  // The row's content digest (engine/digests.h) when this device knows it.
  std::optional<std::string> payload_hash;
  std::uint64_t server_revision = 0;
  bool operator==(const RemoteProfileMeta&) const = default;
};

// The base of a three-way merge: a row the server held at `revision`, encoded for storage. The file
// holds its payload as the row's protobuf encoding in standard base64 with padding. In memory it is
// mostly held packed, as "zstd:" and the base64 of a zstd frame of that encoding: engine/digests.h
// makes it so, a state read from a file holds every base that reads so, and files of earlier builds
// hold it so (they still read).
struct SyncedBase {
  std::uint64_t revision = 0;
  std::string payload;
  bool operator==(const SyncedBase&) const = default;
};

// What the checkpoint records when a write whose answer was lost turns out to have landed.
struct LandedAs {
  bool is_delete = false;
  // Upserts only: the content digest the row has on the server, and the base it becomes.
  std::optional<std::string> payload_hash;
  std::optional<std::string> base_payload;
  bool operator==(const LandedAs&) const = default;

  static LandedAs deleted() { return LandedAs{true, std::nullopt, std::nullopt}; }
  static LandedAs upsert(std::optional<std::string> hash, std::optional<std::string> base) {
    return LandedAs{false, std::move(hash), std::move(base)};
  }
};

// A write sent to the server whose answer has not been recorded.
struct UnansweredWrite {
  std::string write_id;
  std::string sent_digest;
  LandedAs landed_as;
  bool operator==(const UnansweredWrite&) const = default;
};

// The owner of the local catalog is not known (its checkpoint could not be read).
struct OwnerUnknown {
  std::optional<std::string> legible_subject;
  bool operator==(const OwnerUnknown&) const = default;
};

template <class V>
using RowMap = std::unordered_map<std::string, V>;

struct SyncState {
  std::uint64_t last_pull_head_revision = 0;
  RowMap<RemoteProfileMeta> remote;
  RowMap<RemoteProfileMeta> remote_block_lists;
  std::optional<std::string> cloud_device_id;
  std::optional<std::string> cloud_device_name;
  std::optional<std::string> last_sync_uri;
  std::optional<std::string> last_sync_subject;
  std::optional<std::string> vault_account_scope;
  RowMap<std::uint64_t> conflict_rebase;
  RowMap<std::uint64_t> conflict_rebase_block_lists;
  // Locked profiles whose local row this device pushed back over a pulled loosening nothing paid for,
  // with the revision it refused: another unpaid loosening of the row is kept out here, not pushed back
  // again, so two devices that withhold each other's rows stop. Cleared once a pulled row is taken.
  RowMap<std::uint64_t> profiles_pushed_back;
  RowMap<SyncedBase> profile_bases;
  RowMap<SyncedBase> block_list_bases;
  RowMap<ServedBreak> served_breaks;
  bool catalog_wipe_pending = false;
  std::optional<OwnerUnknown> catalog_owner_unknown;
  RowMap<std::vector<UnansweredWrite>> unanswered_profile_writes;
  RowMap<std::vector<UnansweredWrite>> unanswered_block_list_writes;
  std::optional<std::string> server_history_id;
  // Pulled rows this build could not read, by id (an upsert without its row by "revision:<n>"), with
  // the revision they were pulled at: the pull checkpoint moves past them, and they stay named here
  // until a readable copy or a delete of the row is pulled. `unreadable_named_by` is the client version
  // that named them; another version pulls everything again, as it may read them.
  RowMap<std::uint64_t> unreadable_profiles;
  RowMap<std::uint64_t> unreadable_block_lists;
  std::optional<std::uint32_t> unreadable_named_by;

  bool operator==(const SyncState&) const = default;

  // Forgets everything learned from the pull stream, so the next pull fetches the whole catalog.
  // Device identity, endpoint, account, vault scope, served breaks and the wipe and owner markers stay.
  void reset_pull_checkpoint();
  // reset_pull_checkpoint, then the new account: the endpoint is forgotten, the catalog must be
  // wiped before the next pull, and the owner is known again.
  void reset_for_account_switch(std::optional<std::string> subject, std::optional<std::string> vault_scope);
};

// Where the device identity comes from: the environment (VANTREL_DEVICE_ID, VANTREL_DEVICE_NAME) and
// the machine's host name. Tests put their own here.
struct IdentitySources {
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  std::function<std::optional<std::string>()> host_name;
  // The id this process already goes by (the daemon's, minted or loaded at its start): a checkpoint
  // that has lost its id since (removed, or salvaged without it) gets this one back, not a new one.
  std::optional<std::string> in_use;

  static IdentitySources process();
};

// The trimmed VANTREL_DEVICE_ID when not empty, else the stored id when not empty, else nothing.
std::optional<std::string> cloud_device_id_if_known(const SyncState& state, const IdentitySources& sources);
// cloud_device_id_if_known, or the id in use, or else a new random UUID; the id is also stored (the
// caller saves the state).
std::string resolved_cloud_device_id(SyncState& state, const IdentitySources& sources,
                                     vantrel_runtime::RandomSource& random);
// Trims the name; empty clears the stored name, otherwise its first 200 characters are stored.
void set_cloud_device_display_name(SyncState& state, std::string_view name);
// The first non-empty of: VANTREL_DEVICE_NAME, the stored name, the host name (valid UTF-8 only),
// "Vantrel device"; trimmed and cut to 200 characters.
std::string resolved_cloud_device_display_name(const SyncState& state, const IdentitySources& sources);

inline constexpr std::size_t kMaxDeviceNameChars = 200;
inline constexpr std::string_view kFallbackDeviceName = "Vantrel device";

// ---- File form
inline constexpr std::uint32_t kSchemaVersion = 1;

// The prefix of a base payload held packed.
inline constexpr std::string_view kPackedBasePrefix = "zstd:";
// The most a packed base may unpack to: more than any pull carries is not a row.
inline constexpr std::size_t kMaxPackedBaseBytes = 256 * 1024 * 1024;
// The row encoding a payload of either form holds; nothing when it does not read.
std::optional<std::string> base_payload_row(std::string_view payload);
// The packed payload of a row encoding (a zstd frame with its checksum; the base64 form alone if zstd
// fails); the engine's bases are made with it too, so that one row always packs to the same text.
std::string packed_base_payload(std::string_view row);
// The payload as a read state holds it: packed, when it reads in either form; else as it is, so that
// it still reads as no base.
std::string held_base_payload(std::string payload);
// The payload as the file holds it: the base64 of its row when it reads; else as it is (a packed one
// that does not unpack too, so that it still reads as no base).
std::string stored_base_payload(std::string_view payload);

// The state as the JSON tree the file holds (keys sorted, `schema_version` stamped).
vantrel_runtime::Json to_json(const SyncState& state);
// The pretty-printed file text.
std::string render(const SyncState& state);
// The same text handed to `sink` a piece at a time, in order: the merge bases are never laid out
// whole in memory beside the state that holds them.
using TextSink = std::function<void(std::string_view)>;
void render_to(const SyncState& state, const TextSink& sink);
// Reads the file's text as it comes, a piece at a time: the merge bases' payloads are taken out of
// the text as they pass and held packed, so neither the whole text nor its tree is ever held beside
// them. finish() then reads what is left as parse does.
class StateReader {
 public:
  StateReader();
  ~StateReader();
  StateReader(const StateReader&) = delete;
  StateReader& operator=(const StateReader&) = delete;
  void feed(std::string_view piece);
  vantrel_runtime::Result<SyncState> finish();

 private:
  struct Scan;
  std::unique_ptr<Scan> scan_;
};

// Reads a decoded JSON object as a state: unknown keys ignored, a wrong type refused.
vantrel_runtime::Result<SyncState> from_json(const vantrel_runtime::Json& value);
// Reads the file's bytes: valid UTF-8, the versioned loader (version 1, one stamping step), then
// from_json; every base that reads held packed (held_base_payload). The error text says what was wrong
// (a column on a line after a taken-out payload counts without it).
vantrel_runtime::Result<SyncState> parse(std::string_view bytes);
// The same for text the caller gives up: it goes once it has been read through.
vantrel_runtime::Result<SyncState> parse_releasing(std::string bytes);

// The served-breaks map alone, as the salvage of an unreadable file reads it.
vantrel_runtime::Result<RowMap<ServedBreak>> served_breaks_from_json(const vantrel_runtime::Json& value);

}  // namespace vantrel_sync::state
