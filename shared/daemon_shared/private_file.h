// Files that must belong to the user alone (report queues, fingerprint memory, consent markers): reads
// check ownership, type, permissions and size before a byte is trusted; writes are owner-only from
// the moment the file exists.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "shared/daemon_shared/durable_file.h"
#include "shared/runtime/error.h"

namespace vantrel_daemon_shared::private_file {

namespace fs = std::filesystem;

struct Absent {
  bool operator==(const Absent&) const = default;
};
struct Refused {
  std::string reason;  // one of the fixed texts below
  bool operator==(const Refused&) const = default;
};
using ReadResult = std::variant<std::string, Absent, Refused>;

inline constexpr std::string_view kRefusedOpen = "cannot be opened as a file (a link, or unreadable)";
inline constexpr std::string_view kRefusedUnreadable = "unreadable";
inline constexpr std::string_view kRefusedNotRegular = "not a regular file";
inline constexpr std::string_view kRefusedNotPrivate = "not this user's own private file";
inline constexpr std::string_view kRefusedTooLarge = "larger than any store this build writes";

// Whether a file owner counts as this user. The default compares with the effective user id; tests
// (which run as root) pass their own.
using OwnerCheck = std::function<bool(uid_t owner)>;
bool owned_by_effective_user(uid_t owner);

// Reads `path` without following a link. A refusal never changes or deletes the file.
ReadResult read(const fs::path& path, std::size_t max_len,
                const OwnerCheck& is_own = owned_by_effective_user);

// Replaces `target` through `temp` (created exclusively, mode 0600), flushing file and directory. A
// leftover `temp` from an earlier crash is removed first; a failed write leaves no temp behind.
vantrel_runtime::Result<void> replace(const fs::path& target, const fs::path& temp,
                                      std::string_view contents);

// replace, with the contents handed over in pieces (see durable_file::replace_file_in_pieces).
vantrel_runtime::Result<void> replace_in_pieces(
    const fs::path& target, const fs::path& temp,
    const std::function<vantrel_runtime::Result<void>(const durable_file::PieceSink&)>& produce);

}  // namespace vantrel_daemon_shared::private_file
