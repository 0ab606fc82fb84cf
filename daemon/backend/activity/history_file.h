// A history file written without a flush and kept beside its previous copy. A power cut may lose what
// was written last but no more: the write leaves the copy it replaces under a second name
// ("<name>.bak", a second link to the same file, so nothing is copied), and a read takes that copy
// when the newest one is missing or does not read back whole. On a file system that commits a rename
// before the data it renames (ext4 mounted without auto_da_alloc), the newest file is then found empty,
// and the history before it is still there.
//
// Threads: one writer per file at a time; reads may run beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::history_file {

namespace fs = std::filesystem;

// Where the copy a write replaces is kept, and where the new one is staged.
fs::path previous_copy(const fs::path& path);
fs::path staged_copy(const fs::path& path);

// Called before each step of a write with its name; false ends the write there, as a crash would
// (tests). The steps, in order:
//   "keep-previous"  the file now at `path` also takes the name of its previous copy;
//   "stage"          the new contents are written to the staged file (owner-only, nothing flushed,
//                    its write-back started);
//   "rename"         the staged file replaces `path`.
using BeforeStep = std::function<bool(std::string_view step)>;

// Writes `pieces`, one after the other, as the new contents of `path`, keeping the file it replaces
// as the previous copy. Nothing is flushed.
vantrel_runtime::Result<void> replace_keeping_previous(const fs::path& path,
                                                       std::span<const std::string_view> pieces,
                                                       const BeforeStep& before_step = nullptr);

// The text of `path` when it reads back and `usable` takes it; else the previous copy's when that
// does; else none.
std::optional<std::string> read_newest_usable(const fs::path& path,
                                              const std::function<bool(std::string_view)>& usable);

}  // namespace vantrel_daemon_backend::history_file
