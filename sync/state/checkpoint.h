// The checkpoint lock and the checkpoint file. Every change of the sync checkpoint is a read, a
// change and a write of `vantrel_sync_state.json`; rounds, the token hand-off, the doorbell, the
// account switch and start-up repairs all do this, and two of them must never interleave.
// CheckpointLock is the process's exclusive hold on one checkpoint path (an in-process asynchronous
// mutex per path, not a file lock).
//
// Files, all beside the checkpoint and owner-only (0600) in an owner-only folder (0700): the
// checkpoint, its backup "<name>.bak" (the previous checkpoint of the same account, or a copy of the
// current one), and the staging files "<name>.tmp" and "<name>.bak.tmp". Saves stage, flush and
// rename, so a reader finds the old or the new checkpoint, never a mixture. The backup never carries
// another account's mark than the checkpoint it stands behind.
//
// When neither the checkpoint nor its backup reads, `read` salvages what it can (subject, vault
// scope, served breaks, device id and name) into a state whose owner is unknown; while such a state
// is stored, `load` fails and no round runs until an account signs in.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/async_mutex.h"
#include "shared/runtime/error.h"
#include "sync/state/sync_state.h"

namespace vantrel_sync::state {

namespace fs = std::filesystem;

inline constexpr std::string_view kTarget = "vantrel_sync::state";
inline constexpr std::string_view kNoResolver =
    "vantrel_sync: sync-state path resolver not initialised (call init_paths)";
// E0: why `load` refuses a checkpoint whose owner is unknown.
inline constexpr std::string_view kOwnerUnknown =
    "cloud_sync: which account this device's profiles belong to is not known (its sync checkpoint could not "
    "be read); nothing is synced until an account signs in again";

// The installed resolver's path, or its error (kNoResolver when none is installed).
vantrel_runtime::Result<fs::path> sync_state_path();

// The sibling files of a checkpoint path.
fs::path backup_path(const fs::path& checkpoint);          // <name>.bak
fs::path staging_path(const fs::path& checkpoint);         // <name>.tmp
fs::path backup_staging_path(const fs::path& checkpoint);  // <name>.bak.tmp

// The identity of a file as a save compares it: device, inode, size and modification time (or the
// marker that it could not be read).
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const FileStamp&) const = default;
};

// The account-identifying part of a state. The backup never carries another mark than the
// checkpoint it stands behind.
struct AccountMark {
  std::optional<std::string> last_sync_subject;
  std::optional<std::string> vault_account_scope;
  bool catalog_wipe_pending = false;
  bool owner_unknown = false;
  bool operator==(const AccountMark&) const = default;
};
AccountMark account_mark(const SyncState& state);

// The outcome of reading one file.
struct FileRead {
  enum class Kind { Decoded, Missing, Unreadable };
  Kind kind = Kind::Missing;
  SyncState state;                   // Decoded
  std::string reason;                // Unreadable
  std::optional<std::string> bytes;  // Unreadable, when the file could be read at all
};
FileRead read_checkpoint_file(const fs::path& path);
// "missing", the reason of an unreadable file, or "readable".
std::string describe_file(const FileRead& read);
// "the sync checkpoint cannot be read (checkpoint: {}; its .bak: {})".
std::string describe_unreadable(const FileRead& checkpoint, const FileRead& backup);

enum class From { Checkpoint, Backup, Nothing, Unreadable };
std::string_view from_text(From from);  // "checkpoint", "backup", "nothing", "unreadable"

// The checkpoint with its backup as fallback. `checkpoint` and `backup` are kept when neither read
// (from Unreadable); `state` is the state read otherwise (the default for Nothing).
struct WithBackup {
  From from = From::Nothing;
  SyncState state;
  FileRead checkpoint;
  FileRead backup;
};
WithBackup read_with_backup(const fs::path& path);

// What two unreadable files still give: the default state with the salvaged device id and name,
// vault scope and served breaks, its owner unknown (with the legible subject, if any) and a wipe
// pending.
SyncState salvage(const FileRead& checkpoint, const FileRead& backup);

struct CheckpointRead {
  SyncState state;
  From from = From::Nothing;
};

// The checkpoint without its lock, for callers that only look (device identity, status).
vantrel_runtime::Result<SyncState> load_unlocked();
vantrel_runtime::Result<SyncState> load_unlocked_at(const fs::path& path);

struct CheckpointFile;

// An exclusive hold on one checkpoint path; released when dropped. Movable, not copyable.
class CheckpointLock {
 public:
  // Resolves the path and waits for its lock with no time limit (span "sync.checkpoint.lock").
  static asio::awaitable<vantrel_runtime::Result<CheckpointLock>> acquire();
  static asio::awaitable<CheckpointLock> acquire_at(fs::path path);
  // The same without waiting: nothing while another holder has the lock.
  static vantrel_runtime::Result<std::optional<CheckpointLock>> try_acquire();
  static std::optional<CheckpointLock> try_acquire_at(fs::path path);

  CheckpointLock(CheckpointLock&&) noexcept = default;
  CheckpointLock& operator=(CheckpointLock&&) noexcept = default;
  CheckpointLock(const CheckpointLock&) = delete;
  CheckpointLock& operator=(const CheckpointLock&) = delete;
  ~CheckpointLock();

  // The state a round works on: the checkpoint, else its backup, else (no file) the default. An
  // unknown owner is an error (E0, with the unreadable-files text when neither file reads).
  vantrel_runtime::Result<SyncState> load();
  // Never fails: the state as stored (an owner-unknown marker included), the default when there is
  // no file, and the salvaged state when neither file reads (not written here).
  CheckpointRead read();
  // Writes the whole state durably; the error text of the failing step.
  vantrel_runtime::Result<void> save(const SyncState& state);

  const fs::path& path() const { return path_; }

 private:
  CheckpointLock(fs::path path, std::shared_ptr<CheckpointFile> file,
                 vantrel_runtime::AsyncMutex::Guard guard);
  WithBackup read_tracked();

  fs::path path_;
  std::shared_ptr<CheckpointFile> file_;
  vantrel_runtime::AsyncMutex::Guard guard_;
};

// The account mark of the checkpoint at `path` as this process last read or saved it, while the file
// there is still that one (same device, inode, size and modification time); nothing otherwise. Costs a
// stat, where reading the file costs its size.
std::optional<AccountMark> known_account_mark_at(const fs::path& path);

// True while the latest save of the checkpoint in this process failed; false before any save and
// when the path cannot be resolved.
bool checkpoint_save_failing();
bool checkpoint_save_failing_at(const fs::path& path);

}  // namespace vantrel_sync::state
