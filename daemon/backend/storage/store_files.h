// What every store file of the daemon shares: its companion names, owner-only staging, trusted
// reading, the store stamps that tell whether a file is still the one this process last read or wrote,
// and the two process-wide registries (known and held store files).
//
// Store files hold lock passwords: every file this module creates (a store, its staged copy, its
// backup, a set-aside copy) is created owner-only (0600), and nothing here ever logs file contents.
//
// Thread-safe: the registries keep their own mutexes, taken only for one lookup or update.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::storage {

namespace fs = std::filesystem;

// The largest store file this build reads. Larger files are refused as unreadable rather than loaded.
inline constexpr std::size_t kMaxStoreFileBytes = 512u * 1024 * 1024;

// `path` with its extension replaced: companion(".../profiles.json", "json.bak") is
// ".../profiles.json.bak"; companion(".../vault_key.bin", "tmp") is ".../vault_key.tmp".
fs::path companion(const fs::path& path, std::string_view new_extension);

// Device, inode, size and modification time of a file, read from its metadata (links not followed).
struct StoreStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ns;
  bool operator==(const StoreStamp&) const = default;
};
std::optional<StoreStamp> store_stamp(const fs::path& path);

// Whether `path` has readable metadata (without following a link).
bool file_exists(const fs::path& path);

// Known store files: this process last read the path as a trusted document, or wrote it, and the file
// then had the stamp. None removes the entry.
void know_store_file(const fs::path& path, std::optional<StoreStamp> stamp);
// The file now at `path` has exactly the recorded stamp.
bool is_known_store_file(const fs::path& path);

// Held store files: files this process must leave as they are, with the reason.
std::optional<std::string> held_store_file(const fs::path& path);
void hold_store_file(const fs::path& path, std::string reason);
void release_store_file(const fs::path& path);

// Whether a file owner counts as this user. The default compares with the effective user id; tests run
// as root and inject their own. A store file owned by anyone else is not trusted.
using OwnerCheck = std::function<bool(uid_t owner)>;
void set_store_owner_check(OwnerCheck check);  // nullptr restores the default

// Reads a whole store file: a regular file (links are not followed) owned by this user and at most
// kMaxStoreFileBytes long. A missing file is the error code 5 (not found).
vantrel_runtime::Result<std::string> read_store_file(const fs::path& path);

// Creates or truncates `staged` owner-only (0600, also when it existed with other bits), writes every
// byte and flushes it to disk. Links are not followed.
vantrel_runtime::Result<void> stage_private(const fs::path& staged, std::string_view contents);
// The same with contents given as pieces, written one after the other without joining them first (a
// large store made of many rows is written as it lies in memory). A file already at `staged` that is a
// regular file of this user with no other name is written over in place and cut to its new size (its
// blocks serve again); anything else there is replaced by a new file.
vantrel_runtime::Result<void> stage_private(const fs::path& staged, std::span<const std::string_view> pieces);
// Pieces handed over a run at a time: each call gives the next run, as views that hold until the
// following call, and an empty run once every piece was given.
using PieceRuns = std::function<vantrel_runtime::Result<std::span<const std::string_view>>()>;
// The same with the pieces given run by run: each run is written as it comes and its write-back started
// at once, so the disk takes the first runs while the caller makes the next; the one flush at the end
// makes the file durable. A run that fails ends the staging with its error (the staged file is left
// incomplete, never renamed by this call).
vantrel_runtime::Result<void> stage_private(const fs::path& staged, const PieceRuns& runs);
// stage_private(staged, contents), then rename over `target` and flush the directory.
vantrel_runtime::Result<void> replace_private(const fs::path& target, const fs::path& staged,
                                              std::string_view contents);

// The same without flushing anything: a reader still finds the old or the new contents whole, but a
// power loss may undo the replacement. For the history stores, which may lose their latest copy.
vantrel_runtime::Result<void> replace_private_unflushed(const fs::path& target, const fs::path& staged,
                                                        std::string_view contents);
// The same with contents given as pieces, written one after the other without joining them first.
vantrel_runtime::Result<void> replace_private_unflushed(const fs::path& target, const fs::path& staged,
                                                        std::span<const std::string_view> pieces);
// Creates `dir` and its missing parents owner-only (0700) and tightens an existing `dir` of this user
// to 0700. An existing directory created by someone else at the same moment counts as success.
vantrel_runtime::Result<void> ensure_private_dir(const fs::path& dir);

// Moves `file` aside in its own directory as "<name>.unreadable-<unix ms>" ("-1", "-2", ... appended
// while the name is taken), keeping at most the three newest such copies. Returns the new path.
vantrel_runtime::Result<fs::path> set_aside(const fs::path& file, std::uint64_t now_ms);
// Copies `file` aside under the same naming rule, leaving the original in place (for the small stores:
// an unreadable file is kept for diagnosis and repair before a later save replaces it). Copies are
// owner-only. A file whose current stamp was already copied by this process is not copied again.
vantrel_runtime::Result<fs::path> keep_unreadable_copy(const fs::path& file, std::uint64_t now_ms);
// Deletes all but the three newest "<name>.unreadable-" copies of `file`; failures are ignored.
void prune_set_aside_copies(const fs::path& file);

// Milliseconds since the Unix epoch of the system clock; 0 before the epoch.
std::uint64_t unix_ms_now();

// For tests: empties both registries and the record of kept unreadable copies.
void reset_store_registries_for_test();

}  // namespace vantrel_daemon_backend::storage
