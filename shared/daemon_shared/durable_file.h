// Whole-file replacement that survives a crash or power loss: after it, a reader finds either the old
// or the new contents, never a mixture, and a finished replacement is not undone by a power loss.
//
// No function here locks; callers serialise their own writes to one target. Each caller chooses its
// own staged-file name beside the target.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_shared::durable_file {

namespace fs = std::filesystem;

// Creates or truncates `staged` (mode 0666 before the umask), writes every byte and flushes it.
vantrel_runtime::Result<void> stage(const fs::path& staged, std::string_view contents);

// Flushes a staged file the caller wrote itself.
vantrel_runtime::Result<void> sync_staged(const fs::path& staged);

// Flushes an open file's data and metadata to stable storage (on macOS the full flush that also
// empties the drive's cache).
vantrel_runtime::Result<void> sync_contents(int fd);

// Opens `dir` read-only and fsyncs it.
vantrel_runtime::Result<void> sync_directory(const fs::path& dir);

// Renames `staged` over `target`, then flushes the target's directory ("." when it has none). A failed
// directory flush is logged and success reported: the new contents is already in place.
vantrel_runtime::Result<void> commit(const fs::path& staged, const fs::path& target);

// Deletes `path` (a missing file is success and flushes nothing), then flushes its directory.
vantrel_runtime::Result<void> remove(const fs::path& path);

// stage(staged, contents) then commit(staged, target).
vantrel_runtime::Result<void> replace(const fs::path& target, const fs::path& staged, std::string_view contents);

// The directory a target's entry lives in: its parent, or "." when it has none.
fs::path directory_of(const fs::path& target);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
vantrel_runtime::Result<void> write_all(int fd, std::string_view data);

}  // namespace vantrel_daemon_shared::durable_file
