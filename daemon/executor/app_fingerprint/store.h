// The fingerprints each blocked pattern resolved to, remembered across restarts in
// "app_fingerprints.json", so a copy is still caught after the original was removed or moved. The
// folder is the user's alone (0700), the file too (0600); a file that is not the user's own, or not
// one this build wrote, is not trusted and nothing is remembered from it.
//
// The memory follows the patterns in force: every resolution records what each pattern resolved
// to and hands back what it remembers beyond that; a pattern counts the days it is out of force and
// is forgotten on the 30th; entries are marked seen when they catch a copy, and forgotten when they
// turn out to name more than the blocked application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/executor/app_fingerprint/fingerprint.h"
#include "shared/daemon_shared/private_file.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kMaxRememberedPerPattern = 16;
inline constexpr std::size_t kMaxRememberedPatterns = 128;
inline constexpr std::size_t kMaxPatternBytes = 1024;
inline constexpr std::size_t kMaxEntryBytes = 1024;
inline constexpr std::size_t kMaxEntriesRead = 64;
inline constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;
inline constexpr std::uint32_t kForgetAfterAbsentDays = 30;

struct Remembered {
  Fingerprint fingerprint;
  std::string source;
  std::uint64_t len = 0;
  std::uint32_t learned = 0;  // day numbers since 1970-01-01
  std::uint32_t seen = 0;
  bool operator==(const Remembered&) const = default;
};

struct PatternMemory {
  std::vector<Remembered> remembered;  // at most 16, best first
  std::uint32_t last_in_force = 0;
  std::uint32_t absent_days = 0;  // days counted out of force since last in force
  std::uint32_t last_absent = 0;  // the day of the last counted absence
  bool operator==(const PatternMemory&) const = default;
  // Identity kinds first, then the most recently seen, the earliest learned, the smallest key;
  // drops all after the first 16.
  void keep_best();
};
using RememberedSet = std::map<std::string, PatternMemory>;

// What a resolution produced: a pattern's fingerprint read from `source`, `len` bytes long.
struct Resolved {
  std::string pattern;
  Fingerprint fingerprint;
  std::string source;
  std::uint64_t len = 0;
};

class FingerprintStore {
 public:
  using DayClock = std::function<std::uint32_t()>;
  FingerprintStore(fs::path path, DayClock clock,
                   vantrel_daemon_shared::private_file::OwnerCheck is_own =
                       vantrel_daemon_shared::private_file::owned_by_effective_user);

  // Records what the patterns in force resolved to (the file is read on the first call) and
  // answers, per pattern in force, the remembered entries the resolution did not produce.
  std::vector<std::pair<std::string, std::vector<Remembered>>> note_resolution(
      const std::vector<std::string>& in_force, const std::vector<Resolved>& produced);
  // Marks an entry seen today; gives up at once when the memory is busy (it runs on the path that
  // decides whether to end a launching program).
  void touch(const std::string& pattern, const Fingerprint& fingerprint);
  // Removes these entries, and a pattern left with none.
  void forget(const std::vector<std::pair<std::string, Fingerprint>>& entries);
  // Writes the set when it changed since it was last read or written.
  void persist();

  // A copy of the set (read from the file first when it was not yet).
  RememberedSet snapshot();

  static std::string encode(const RememberedSet& set);
  // The set a document holds, or none with the reason in `why`; `skipped` counts the patterns and
  // entries left out.
  static std::optional<RememberedSet> decode(std::string_view text, std::string* why = nullptr,
                                             std::uint64_t* skipped = nullptr);
  static std::uint32_t system_day();

 private:
  void load_locked(std::uint32_t today);

  fs::path path_;
  DayClock clock_;
  vantrel_daemon_shared::private_file::OwnerCheck is_own_;
  std::mutex mutex_;
  std::mutex persist_mutex_;  // taken before mutex_, never while holding it
  bool loaded_ = false;
  RememberedSet set_;
  std::optional<std::string> written_;
  bool write_failure_reported_ = false;
};

}  // namespace vantrel_daemon_executor::app_fingerprint
