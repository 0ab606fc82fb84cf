// Setup windows: a short time in which a browser without a working add-on may stay open so that its
// user can install or allow the add-on. A browser family gets a 5-minute window at most 3 times in
// any rolling hour; the ledger of windows is kept in "browser_setup.json" so that restarting the
// daemon does not refill the allowance.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_backend::browser_setup {

inline constexpr std::uint64_t kWindowMs = 300000;
inline constexpr std::uint64_t kAllowanceSpanMs = 3600000;
inline constexpr std::size_t kWindowsPerSpan = 3;

struct FamilyLedger {
  std::vector<std::uint64_t> starts_ms;
  std::optional<std::uint64_t> open_until_ms;
  bool operator==(const FamilyLedger&) const = default;
};

struct Ledger {
  std::map<std::string, FamilyLedger> families;
  bool operator==(const Ledger&) const = default;
};

struct SetupGrant {
  enum class Kind { Granted = 0, AlreadyOpen = 1, NotNeeded = 2, UsedUp = 3, UnknownBrowser = 4 };
  Kind kind = Kind::UnknownBrowser;
  // window_ms (Granted), remaining_ms (AlreadyOpen) or retry_in_ms (UsedUp); 0 otherwise.
  std::uint64_t value = 0;
  bool operator==(const SetupGrant&) const = default;
  // "Granted { window_ms: 300000 }", "NotNeeded", ...
  std::string debug() const;
};

struct SetupWindowView {
  std::string family;
  std::uint64_t remaining_ms = 0;
  std::uint64_t retry_in_ms = 0;
  bool operator==(const SetupWindowView&) const = default;
};

// The file's text: compact, families in ascending order.
std::string encode_ledger(const Ledger& ledger);
// Reads the file's text; also the older forms (a family as [starts, open_until], the whole ledger as
// a one-element array).
vantrel_runtime::Result<Ledger> decode_ledger(std::string_view text);

class BrowserSetup {
 public:
  BrowserSetup() = default;  // memory only
  // The ledger kept in `path`; a file that is missing or cannot be read starts an empty ledger.
  static BrowserSetup kept_at(std::filesystem::path path);
  BrowserSetup(BrowserSetup&& other) noexcept;
  BrowserSetup& operator=(BrowserSetup&&) = delete;

  SetupGrant begin(std::string_view browser_key, std::uint64_t now_ms, bool grant);
  bool finish(std::string_view browser_key, std::uint64_t now_ms);
  std::optional<std::uint64_t> remaining_ms(std::string_view browser_key, std::uint64_t now_ms);
  std::optional<std::uint64_t> retry_in_ms(std::string_view browser_key, std::uint64_t now_ms);
  std::vector<SetupWindowView> views(std::uint64_t now_ms);

  const std::optional<std::filesystem::path>& path() const { return path_; }
  Ledger ledger() const;

 private:
  void save();  // lock held

  std::optional<std::filesystem::path> path_;
  mutable std::mutex mutex_;
  Ledger ledger_;
};

// The daemon's ledger, next to "profiles.json"; memory only when the data directory is unknown.
BrowserSetup browser_setup_ledger();

}  // namespace vantrel_daemon_backend::browser_setup
