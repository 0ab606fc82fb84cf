// The turn-off records this computer has used: a paid turn-off travels with the row, and a record
// pays for one switch-off on each computer, however often the row carrying it comes back and
// whatever the row holds meanwhile (another payment, or the profile deleted and made again with the
// same id and lock). The memory keeps each record this computer made or took for as long as its
// window could count here, beside the sync checkpoint, so that a restart does not forget it.
//
// A memory file that cannot be read is set aside and answered closed: every record stamped before
// it was found unreadable (it may have been in the lost memory) counts as used until the windows of
// all such records have closed; records paid afterwards are judged as usual.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "core/domain.h"
#include "shared/runtime/error.h"

namespace vantrel_sync::engine {

inline constexpr std::string_view kSpentTurnOffsFile = "vantrel_spent_turn_offs.json";
// The most the file may hold; one entry is about a hundred bytes, and entries leave with their window.
inline constexpr std::size_t kMaxSpentTurnOffsBytes = std::size_t{4} << 20;

class SpentTurnOffs {
 public:
  SpentTurnOffs() = default;

  // Loads the memory at `path` (none there: empty). An unreadable file is renamed aside (".unreadable")
  // and the memory fails closed from `now` on (see above); only a failure to set it aside is an error,
  // and the memory is closed then too.
  static SpentTurnOffs load(const std::filesystem::path& path, std::uint64_t now);

  // Whether `payment` (a turn-off record) was used here already, or may have been.
  bool spent(const vantrel_core::domain::LockPayment& payment) const;
  // Remembers a turn-off record this computer made or took, for as long as its window could count
  // here; a record whose window has closed on this clock is not kept. Other kinds are ignored.
  void note(const vantrel_core::domain::LockPayment& payment, std::uint64_t now);
  // Drops what no window can reach any more.
  void expire(std::uint64_t now);

  // Writes the memory when it changed since it was loaded or last saved.
  vantrel_runtime::Result<void> save_if_changed();

  std::size_t size() const { return spent_.size(); }
  bool closed() const { return closed_through_unix_ != 0; }

 private:
  std::filesystem::path path_;
  // Record key (a digest of every field of the record) -> the end of its window.
  std::map<std::string, std::uint64_t> spent_;
  // Nonzero while failing closed: every record stamped at or before it counts as used.
  std::uint64_t closed_through_unix_ = 0;
  bool changed_ = false;
};

}  // namespace vantrel_sync::engine
