// The locked profiles' blocked names, kept on disk by the root helper so that a helper that was killed
// and started again blocks them from its first moment, before any daemon has reconnected.
//
//   locked_names::Keeper keeper(settings.state_dir);
//   keeper.keep({"locked.test|*.other.test"});   // after an ApplyDnsPolicy that names locked compounds
//   auto kept = keeper.load();                      // at start: what the last run kept, if anything
//   keeper.forget();                                // the daemon states no locked names any more
//
// The file ("locked_dns_names" in the helper's state folder, a folder of root's alone, 0700) holds one
// entry a line between a header and a trailer that counts the entries and carries a checksum of them:
//
//   vantrel locked dns names 1
//   locked.test
//   *.other.test
//   end 2 9f0c3a1b22d4e6f7
//
// A file that fails its check (cut short, a changed byte, a missing header or trailer) fails closed
// for what it held: every line that still reads as an entry is blocked, and the damage is reported.
// Nothing in a file can crash the helper: reads are bounded, and lines that are no entry are dropped.
// What is kept never outlives the next statement of the daemon that gave it: its next push replaces it
// or removes it. The daemon names the data folder it holds with each statement, and the helper keeps
// beside the names who gave them ("locked_dns_names.holder": the user, from the socket the request
// came on, and the folder as the helper itself resolves it, which must be that user's). While names
// are kept, a statement from anyone else (a daemon of the same user started on another, empty, data
// folder, or one that names none) neither replaces nor removes them: they stay blocked on top of what
// it asks for. Names kept without a holder (by a helper before this one) go with any statement.
//
// Threads: a Keeper serialises its own operations; they block on the file system (call them from the
// blocking pool or at start-up).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_privileged::locked_names {

namespace fs = std::filesystem;

inline constexpr std::string_view kFileName = "locked_dns_names";
inline constexpr std::string_view kHeader = "vantrel locked dns names 1";
// Past this a file is read no further (a whole policy the helper takes is 64 MiB at most).
inline constexpr std::uint64_t kMaxFileBytes = 80ull * 1024 * 1024;
// The longest line read as an entry.
inline constexpr std::size_t kMaxEntryBytes = 4096;

// The file's contents for `entries` (each a single entry without a line break).
std::string encode(const std::vector<std::string>& entries);

// What a file gave.
struct Loaded {
  std::vector<std::string> entries;
  bool damaged = false;
  std::string problem;  // why the file failed its check; empty when it did not
};

// Reads a file's contents; never fails. A damaged text gives every line that reads as an entry.
Loaded decode(std::string_view text);

// The entries of `compounds`, split at their top-level bars, without empty pieces and without pieces
// that hold a line break (no DNS name the proxy decides on holds one, so such a piece blocks nothing).
std::vector<std::string> entries_of(const std::vector<std::string>& compounds);

inline constexpr std::string_view kHolderFileName = "locked_dns_names.holder";
inline constexpr std::string_view kHolderHeader = "vantrel locked dns names holder 1";

// Who gave the kept names: the user of the daemon and the data folder it holds (an absolute path
// with its links resolved).
struct Holder {
  uid_t uid = 0;
  std::string folder;
  bool operator==(const Holder&) const = default;
};

// The holder file's contents, and back; nothing for a text that is not one whole.
std::string encode_holder(const Holder& holder);
std::optional<Holder> decode_holder(std::string_view text);

// The user owning the established TCP socket whose local port is `port`, from the text of one
// /proc/net/tcp or tcp6 table (its header line first); nothing when none or more than one user's is.
std::optional<uid_t> socket_uid_in(std::string_view table, std::uint16_t port);

// Who a request speaks for: the user of the socket it came on (`peer` as gRPC names it,
// "ipv4:127.0.0.1:PORT" or "ipv6:[::1]:PORT") and the data folder it names, resolved by the helper;
// nothing when the folder is not an absolute path to a folder of that user's, or the user cannot be
// told.
std::optional<Holder> speaker_of(std::string_view peer, std::string_view folder);

class Keeper {
 public:
  explicit Keeper(fs::path dir);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Replaces what is kept by the entries of `compounds`, given by `holder` (none: names anyone may
  // replace); no entries removes the file. A write of the same entries from the same holder as the
  // last one is skipped. On failure the previous file stays as it was.
  vantrel_runtime::Result<void> keep(const std::vector<std::string>& compounds,
                                     const std::optional<Holder>& holder = std::nullopt);
  // Removes the file and its holder (a missing file is success).
  vantrel_runtime::Result<void> forget();
  // Whether names are kept that `speaker` may not replace or remove: kept by a holder that is not
  // it. A holder file that cannot be read counts as another's.
  bool held_for_another(const std::optional<Holder>& speaker);
  // What the file holds; nothing when there is none. An unreadable file (not a regular file, not
  // root's, an I/O error) is an error.
  vantrel_runtime::Result<std::optional<Loaded>> load();

  fs::path file() const { return dir_ / kFileName; }
  fs::path holder_file() const { return dir_ / kHolderFileName; }

 private:
  vantrel_runtime::Result<void> ensure_dir();

  const fs::path dir_;
  std::mutex mutex_;
  vantrel_runtime::Result<void> forget_locked();
  // The holder file: nothing when there is none, an error when it cannot be read whole. mutex_ held.
  vantrel_runtime::Result<std::optional<Holder>> read_holder();

  std::optional<std::uint64_t> written_;  // the checksum of the file this keeper last wrote; mutex_
  std::optional<Holder> written_holder_;  // who gave it; mutex_
};

}  // namespace vantrel_privileged::locked_names
