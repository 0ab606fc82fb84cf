// Whole-file replacement that survives a crash or power loss: after it, a reader finds either the old
// or the new contents, never a mixture, and a finished replacement is not undone by a power loss.
//
// No function here locks; callers serialise their own writes to one target. Each caller chooses its
// own staged-file name beside the target.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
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
vantrel_runtime::Result<void> replace(const fs::path& target, const fs::path& staged,
                                      std::string_view contents);

// How replace_file stages and installs a new file. The defaults are those of replace: an ordinary
// store file, 0666 before the umask, staged by truncating whatever lies at the staged name.
struct ReplaceOptions {
  // Permission bits of the new file, set on the open descriptor so the umask neither widens nor
  // narrows them. Nothing: 0666 filtered by the umask.
  std::optional<mode_t> mode;
  // The user the new file is handed to, set on the open descriptor (needs root). Nothing: the writer.
  std::optional<uid_t> owner;
  // Removes a leftover at the staged name, then creates the staged file exclusively and never through
  // a link, and removes it again when a step fails, so no partial file stays behind. For files that
  // hold a secret, and for directories in which someone else could have planted a link.
  bool exclusive = false;
  // The directory both names are resolved against, opened (and checked) by the caller so that nobody
  // can swap it between the check and the write; the names are then single entries of it. AT_FDCWD
  // resolves them as ordinary paths.
  int dirfd = AT_FDCWD;
  // When set, the two steps that name a path say which: a failed open reads "open {staged}: {error}"
  // and a failed rename "rename into {target}: {error}", both names shown inside this directory.
  // Other failures are returned as they are.
  std::optional<fs::path> shown_in;
};

// Stages `contents` at `staged` as `options` say, flushes it, renames it over `target` and flushes the
// directory (a failed directory flush is logged, as commit does). Errors are the system's text of the
// failing step; the target keeps its old contents on any failure.
vantrel_runtime::Result<void> replace_file(const fs::path& target, const fs::path& staged,
                                           std::string_view contents, const ReplaceOptions& options);

// Hands the next piece of a new file's contents to its staged file.
using PieceSink = std::function<vantrel_runtime::Result<void>(std::string_view)>;

// replace_file for contents too large to build whole first: `produce` is called once and passes the
// contents, in order, to the sink it is given; an error from the sink or from `produce` abandons the
// staged file and is returned, and the target keeps its old contents.
vantrel_runtime::Result<void> replace_file_in_pieces(
    const fs::path& target, const fs::path& staged,
    const std::function<vantrel_runtime::Result<void>(const PieceSink&)>& produce,
    const ReplaceOptions& options);

// The directory a target's entry lives in: its parent, or "." when it has none.
fs::path directory_of(const fs::path& target);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
vantrel_runtime::Result<void> write_all(int fd, std::string_view data);

}  // namespace vantrel_daemon_shared::durable_file
