// The resolv.conf file as both sides of the takeover handle it: the daemon replaces it after keeping a
// copy beside it, and the root helper (or the daemon, handing back) puts that copy back in place.
//
// The copy is the original entry itself: a regular file is copied byte for byte with its mode, a
// symbolic link is copied as a link to the same target. Putting it back is one rename of the copy over
// the file, so a reader sees either the taken-over file or the original, never a mixture. A file that is
// a mount point of its own (bind-mounted, as containers do) cannot be renamed over (EBUSY): it is then
// written in place, on the takeover after the copy is safe, and from the copy on the way back.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_platform::resolver {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
inline constexpr const char* kResolvConfBackup = "/etc/resolv.conf.vantrel-backup";

// The nameserver addresses of a resolv.conf text, in order.
std::vector<std::string> resolv_conf_servers(const std::string& text);

namespace resolv_conf {

// The whole file (through a link), or nothing when it does not exist. Bounded: a file over 1 MiB is an
// error, not a resolver configuration.
vantrel_runtime::Result<std::optional<std::string>> read(const std::string& path);

// Stages `content` beside `path` (mode 0644), flushes it, renames it over `path` and flushes the
// directory; a `path` that is a mount point of its own gets `content` written in place instead. `path`
// keeps its old entry on any failure of the rename.
vantrel_runtime::Result<void> replace(const std::string& path, const std::string& content);

// Copies the entry at `path` to `backup` (a regular file byte for byte with its mode, a link as a link),
// staged and renamed so that `backup` is never partial. A missing `path` is an error.
vantrel_runtime::Result<void> keep_copy(const std::string& path, const std::string& backup);

// Renames `backup` over `path` and flushes the directory: the copy is then the file, and gone. A `path`
// that is a mount point of its own gets the copy's bytes written in place, and the copy is removed.
vantrel_runtime::Result<void> put_copy_back(const std::string& backup, const std::string& path);

// Whether an entry exists at `path` (a dangling link counts).
bool exists(const std::string& path);

}  // namespace resolv_conf
}  // namespace vantrel_platform::resolver
