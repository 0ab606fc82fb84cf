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
// What is kept never outlives the daemon's next statement: its next push replaces it or removes it.
//
// Threads: a Keeper serialises its own operations; they block on the file system (call them from the
// blocking pool or at start-up).
#pragma once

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

class Keeper {
 public:
  explicit Keeper(fs::path dir);
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // Replaces what is kept by the entries of `compounds`; no entries removes the file. A write of the
  // same entries as the last one is skipped. On failure the previous file stays as it was.
  vantrel_runtime::Result<void> keep(const std::vector<std::string>& compounds);
  // Removes the file (a missing file is success).
  vantrel_runtime::Result<void> forget();
  // What the file holds; nothing when there is none. An unreadable file (not a regular file, not
  // root's, an I/O error) is an error.
  vantrel_runtime::Result<std::optional<Loaded>> load();

  fs::path file() const { return dir_ / kFileName; }

 private:
  vantrel_runtime::Result<void> ensure_dir();

  const fs::path dir_;
  std::mutex mutex_;
  std::optional<std::uint64_t> written_;  // the checksum of the file this keeper last wrote; mutex_
};

}  // namespace vantrel_privileged::locked_names
