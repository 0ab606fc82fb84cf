// The profile activity log (profile_activity.json): how each profile moved between its three states
// (off, armed, blocking), its runs, streaks, all-time totals and per-day totals of the 30 most recent
// local days, including the blocks it caused.
//
// One instance for the life of the daemon, shared by reference counting. One lock guards the state;
// every operation holds it for its whole update and calls nothing outside the log meanwhile. Saving
// happens after the lock is released, on a writer thread of the log's own: an operation that changed
// the log only asks for a save, and the writer brings its rendered texts up to the newest state and
// writes them, so saves asked for while one is written are covered by the next and the newest state
// is the one left on disk (a catalog of thousands of profiles is not rewritten inside every request).
// The file is replaced atomically and owner-only.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "shared/runtime/notify.h"

namespace vantrel_daemon_backend::profile_activity {

namespace fs = std::filesystem;

enum class ProfileState { Off, Armed, Blocking };
std::string_view state_text(ProfileState s);  // "off", "armed", "blocking"
inline bool is_on(ProfileState s) {
  return s != ProfileState::Off;
}

struct Run {
  std::string profile_id;
  std::string profile_name;
  ProfileState state = ProfileState::Off;
  std::uint64_t start_unix_ms = 0;
  std::optional<std::uint64_t> end_unix_ms;  // absent while open
  bool operator==(const Run&) const = default;
};

struct Live {
  std::string name;
  ProfileState state = ProfileState::Off;
  std::uint64_t run_since_unix_ms = 0;
  std::optional<std::uint64_t> streak_since_unix_ms;
  std::uint64_t accrued_to_unix_ms = 0;
  bool operator==(const Live&) const = default;
};

struct Lifetime {
  std::string name;
  std::uint64_t armed_seconds = 0;
  std::uint64_t blocking_seconds = 0;
  std::uint32_t streak_count = 0;
  std::uint64_t longest_streak_ms = 0;
  std::uint64_t first_seen_unix_ms = 0;
  std::uint64_t last_on_unix_ms = 0;
  std::uint32_t block_count = 0;
  std::optional<std::string> last_on_date;  // "YYYY-MM-DD"
  std::uint32_t day_streak = 0;
  std::uint32_t longest_day_streak = 0;
  bool operator==(const Lifetime&) const = default;
};

struct DayTotals {
  std::string profile_id;
  std::string profile_name;
  std::uint64_t armed_seconds = 0;
  std::uint64_t blocking_seconds = 0;
  std::uint32_t block_count = 0;
  bool operator==(const DayTotals&) const = default;
};

struct ProfileTotals {
  std::string profile_id;
  std::string profile_name;
  ProfileState current_state = ProfileState::Off;
  std::optional<std::uint64_t> current_streak_since_unix_ms;
  std::uint64_t armed_seconds_today = 0;
  std::uint64_t blocking_seconds_today = 0;
  std::uint32_t block_count_today = 0;
  std::uint64_t armed_seconds_total = 0;
  std::uint64_t blocking_seconds_total = 0;
  std::uint32_t block_count_total = 0;
  std::uint64_t longest_streak_ms = 0;
  std::uint64_t first_seen_unix_ms = 0;
  std::uint64_t last_on_unix_ms = 0;
  std::uint32_t streak_count = 0;
  std::uint32_t day_streak = 0;
  std::uint32_t longest_day_streak = 0;
  bool operator==(const ProfileTotals&) const = default;
};

struct ActivitySnapshot {
  std::vector<Run> runs;
  std::vector<ProfileTotals> totals;
  std::map<std::string, std::vector<DayTotals>> days;
};

// The state behind the lock, and its stored form.
struct Inner {
  std::deque<Run> runs;  // newest first, at most kMaxRuns after every insertion
  std::map<std::string, Live> live;
  std::map<std::string, Lifetime> lifetime;
  std::map<std::string, std::map<std::string, DayTotals>> days;  // at most kMaxDays dates
  std::uint64_t secs_since_save = 0;
};
struct Persisted {
  std::vector<Run> runs;
  std::map<std::string, Live> live;
  std::map<std::string, Lifetime> lifetime;
  std::map<std::string, std::vector<DayTotals>> days;
};

inline constexpr std::size_t kMaxRuns = 4000;
inline constexpr std::size_t kMaxDays = 30;
inline constexpr std::uint64_t kReopenWithinMs = 120'000;

// The rendered texts of the document's parts, kept between saves: a run once closed never changes,
// and most profiles' entries do not change between two saves, so a save renders only the runs and
// entries that are new or changed since the last one, and writes the document from the kept texts
// as they lie (no whole rendered copy is made).
struct RunHash {
  std::size_t operator()(const Run& r) const noexcept;
};
using RunTexts = std::unordered_map<Run, std::string, RunHash>;
template <class T>
using KeptTexts = std::map<std::string, std::pair<T, std::string>>;  // each entry and its text
struct DayTexts {
  std::string key;              // `"YYYY-MM-DD":[`
  KeptTexts<DayTotals> totals;  // `{...}` of each, by profile id
};
// A text to render once the state's lock is released: from the kept copy of its entry (`value`, a
// DayTotals, Lifetime, Live or Run by `kind`, and its profile id `id`), into `text`.
struct PendingText {
  enum class Kind { Day, Lifetime, Live, Run };
  Kind kind;
  const std::string* id;
  const void* value;
  std::string* text;
};
struct RenderedTexts {
  RunTexts runs;
  std::map<std::string, DayTexts> days;
  KeptTexts<Lifetime> lifetime;  // `"id":{...}` of each
  KeptTexts<Live> live;
  // The document in order, as views into the texts above (and constant separators); valid until the
  // texts are refreshed again.
  std::vector<std::string_view> pieces;
  // Between refresh_texts and render_pending: the texts still to render, and the pieces that show them.
  std::vector<PendingText> pending;
  std::vector<std::pair<std::size_t, const std::string*>> pending_pieces;
};

struct ObservedProfile {
  std::string id;
  std::string name;
  ProfileState state;
};

class ProfileActivityLog {
 public:
  // An empty log without a file.
  static std::shared_ptr<ProfileActivityLog> create();
  // A log bound to `path`, filled from it and repaired (profiles that were on when the daemon stopped
  // are turned off as of the last accrual). Never fails: an unreadable file gives an empty log.
  static std::shared_ptr<ProfileActivityLog> load(fs::path path);

  ProfileActivityLog(const ProfileActivityLog&) = delete;
  ProfileActivityLog& operator=(const ProfileActivityLog&) = delete;

  // The state of every profile after a compilation; turns changes into runs and streaks.
  void observe(std::uint64_t now_ms, const std::vector<ObservedProfile>& states);
  // Credits time; saves once at least 60 s were credited since the last save.
  void tick(std::uint64_t now_ms);
  // Drops a deleted profile's live entry and lifetime totals (its closed runs and its day totals stay,
  // as the usage statistics show them, until they age out); saves and notifies when it had any.
  void forget(std::uint64_t now_ms, const std::string& profile_id);
  // Counts a block for every blocking profile and returns their ids (no particular order).
  std::vector<std::string> note_block(std::uint64_t now_ms);
  // The blocking profiles' ids, sorted; credits no time.
  std::vector<std::string> blocking_profile_ids() const;
  ActivitySnapshot snapshot(std::uint64_t now_ms);

  // Completes at the first change notification after the wait began.
  asio::awaitable<void> changed();
  // How many tasks wait in changed() now (tests, diagnostics).
  std::size_t change_waiters() const { return notify_.waiter_count(); }

  // A copy of the inner state (tests, diagnostics).
  Inner inner_copy() const;
  // Returns once every save asked for before the call is written (tests; the log's end does the same).
  // Lifts a hold first.
  void flush();
  // Saves asked for while held wait until release_saves (or flush, or the log's end), then go as one:
  // the daemon's start holds them until it serves its first list, so that rendering a large history
  // does not compete with it. What memory holds is the same either way.
  void hold_saves();
  void release_saves();
  ~ProfileActivityLog();

  // The stored document of a copy, rendered whole, and its decoding (the file's format).
  static std::string render(const Persisted& copy);
  // Brings `texts` to the stored document of `in` (the same bytes as render() of its stored form), in
  // two steps: refresh_texts walks `in` (under the state's lock) and keeps a copy of every new or
  // changed entry, patching a kept text where only an instant moved; render_pending then renders the
  // texts it left (without `in`, after the lock is released: the first save of a large log renders
  // all of it) and completes `texts.pieces`.
  static void refresh_texts(const Inner& in, RenderedTexts& texts);
  static void render_pending(RenderedTexts& texts);
  // refresh_texts and render_pending, then the pieces joined (tests).
  static std::string render(const Inner& in, RenderedTexts& texts);
  // The stored document's state: straight from its text where it reads so, else through the tree.
  static std::optional<Persisted> decode(std::string_view text);
  static std::optional<Persisted> decode_through_tree(std::string_view text);

 private:
  explicit ProfileActivityLog(std::optional<fs::path> path) : path_(std::move(path)) {}
  // REQUIRES: `mutex_` is held. Resets the seconds credited since the last save.
  void mark_saved_locked();
  // Asks the writer for a save of the state as it is when it writes (nothing for a log without a file).
  void ask_for_save();
  void write_saves();

  std::optional<fs::path> path_;
  mutable std::mutex mutex_;
  Inner inner_;
  // The writer: saves asked for and saves written, by count; started with the first save.
  std::mutex save_mutex_;
  std::condition_variable save_asked_;
  std::condition_variable save_written_;
  std::uint64_t saves_asked_ = 0;
  std::uint64_t saves_written_ = 0;
  bool stopping_ = false;
  bool held_ = false;
  std::thread writer_;
  RenderedTexts rendered_;  // the writer's own: the texts of what it last saved
  vantrel_runtime::Notify notify_;
};

// ---- Time helpers ----

// Wall clock in Unix milliseconds; 0 before the epoch.
std::uint64_t unix_ms_now();
// The local calendar date of an instant (system time zone); today's for an unrepresentable instant.
std::chrono::year_month_day local_date_of(std::uint64_t ms);
// local_date_of written "YYYY-MM-DD".
std::string local_iso_date(std::uint64_t ms);
// The local time of day as "HH:MM"; "--:--" for an unrepresentable instant.
std::string local_hhmm(std::uint64_t ms);
// The date after `date` ("YYYY-MM-DD"); nothing when it does not parse.
std::optional<std::string> day_after(std::string_view date);
// A lifetime's day streak as of `date`: its streak while it is current (last on that date, later, or
// the day before), 0 once broken.
std::uint32_t day_streak_as_of(const Lifetime& lifetime, std::string_view date);

}  // namespace vantrel_daemon_backend::profile_activity
