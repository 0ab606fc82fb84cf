// The refusal to tear the daemon down while a stored profile lock is, or may be, in force. The
// stores are read straight from disk, never through the daemon, and every doubt refuses: a store
// that cannot be read or parsed (another account's store this user may not read aside), a lock that
// cannot be read, a lock kind released by anything but time, and a data folder the installation
// recorded that is no longer where it was.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_daemon_shared::teardown_refusal {

// The system-wide record of each user's daemon data folder, written by the guarded install (root
// owned): one line per user, the user id, a tab and the folder's absolute path.
inline constexpr std::string_view kRecordedDataFolders = "/var/lib/vantrel/user-data-folders";

// What the check reads, so a test scripts it.
struct Inputs {
  std::function<std::optional<std::string>(const char*)> getenv;  // unset, or not valid UTF-8: nothing
  std::function<double()> now_unix;                               // seconds since the epoch
  std::function<int()> local_minutes;                             // minutes since local midnight
  std::function<std::tm(double)> local_time;                      // a moment's local date and time
  std::filesystem::path recorded_data_folders = std::string(kRecordedDataFolders);
  static Inputs of_process();
};

// The check's outcome: the refusal text, if any, and the accounts whose stores this user may not
// read. Those belong to other users' daemons, hold none of this user's locks, and are not checked;
// this user's own unreadable store refuses.
struct TeardownCheck {
  std::optional<std::string> refusal;
  std::vector<std::string> unchecked_accounts;  // in the order they were met
};
TeardownCheck check_teardown(std::string_view action, const Inputs& in = Inputs::of_process());

// Nothing when the teardown may go ahead; otherwise the refusal text with `action` in it. Accounts
// that could not be checked are named in a warning.
std::optional<std::string> refuse_teardown_if_locked(std::string_view action,
                                                     const Inputs& in = Inputs::of_process());

// "HH:MM" as minutes (hours × 60 + minutes, not limited to a clock range); nothing when malformed.
std::optional<std::int64_t> hhmm_to_minutes(std::string_view text);

// The refusal text for `action`: each locked profile named once with how long or until what its
// lock holds (`reasons`, in the order they were met), then how a locked profile ends.
std::string refusal_text(std::string_view action, const std::vector<std::string>& reasons = {});

}  // namespace vantrel_daemon_shared::teardown_refusal
