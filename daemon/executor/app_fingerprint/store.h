// The fingerprints each blocked pattern resolved to, remembered across restarts in
// "app_fingerprints.json", so a copy is still caught after the original was removed or moved. The
// folder is the user's alone (0700), the file too (0600); a file that is not the user's own, or not
// one this build wrote, is not trusted and nothing is remembered from it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/executor/app_fingerprint/fingerprint.h"
#include "shared/daemon_shared/private_file.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kMaxRememberedPerPattern = 16;
inline constexpr std::size_t kMaxRememberedPatterns = 128;
inline constexpr std::size_t kMaxPatternBytes = 1024;
inline constexpr std::size_t kMaxStoreBytes = 4 * 1024 * 1024;

struct Remembered {
  Fingerprint fingerprint;
  std::string source;
  std::uint64_t len = 0;
  std::uint32_t learned = 0;  // day numbers since 1970-01-01
  std::uint32_t seen = 0;
  bool operator==(const Remembered&) const = default;
};

class FingerprintStore {
 public:
  using DayClock = std::function<std::uint32_t()>;
  FingerprintStore(fs::path path, DayClock clock,
                   vantrel_daemon_shared::private_file::OwnerCheck is_own =
                       vantrel_daemon_shared::private_file::owned_by_effective_user);

  // Notes what `pattern` resolved to now (the file is read on the first call) and answers the
  // remembered entries the resolution did not produce, so they can still be matched.
  std::vector<Remembered> note_resolution(const std::string& pattern,
                                          const std::vector<Remembered>& produced);
  // Writes the set when it changed since it was last read or written.
  void persist();

  static std::string encode(const std::map<std::string, std::vector<Remembered>>& set);
  static std::optional<std::map<std::string, std::vector<Remembered>>> decode(std::string_view text);

  static std::uint32_t system_day();

 private:
  void load_locked();

  fs::path path_;
  DayClock clock_;
  vantrel_daemon_shared::private_file::OwnerCheck is_own_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::string, std::vector<Remembered>> set_;
  std::optional<std::string> written_;
};

}  // namespace vantrel_daemon_executor::app_fingerprint
