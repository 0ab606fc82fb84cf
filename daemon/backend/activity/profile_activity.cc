// The activity history of the profiles: how long each was on, armed and blocking, its runs and
// streaks, and the local days they count on; kept in memory and saved in the background. The file's
// document is read and written in profile_activity_document.cc.
#include "daemon/backend/activity/profile_activity.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <set>

#include "daemon/backend/activity/history_file.h"
#include "daemon/backend/activity/profile_activity_text.h"
#include "daemon/backend/storage/store_files.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::profile_activity {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTarget = "vantrel_daemon_backend::profile_activity";
constexpr std::uint64_t kDayMs = 86'400'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}
std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max()
                                                           : a + b;
}

bool local_tm(std::uint64_t ms, std::tm& out) {
  const std::uint64_t secs = ms / 1000;
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return false;
  const std::time_t t = static_cast<std::time_t>(secs);
  if (::localtime_r(&t, &out) == nullptr) return false;
  return out.tm_year + 1900 <= 9999;
}

std::string format_date(int y, unsigned m, unsigned d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m % 100, d % 100);
  return buf;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view date) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  if (std::sscanf(std::string(date).c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The instant of local midnight starting the day after the local date of `ms`, or nothing.
std::optional<std::uint64_t> next_local_midnight(std::uint64_t ms) {
  std::tm tm{};
  if (!local_tm(ms, tm)) return std::nullopt;
  std::tm next{};
  next.tm_year = tm.tm_year;
  next.tm_mon = tm.tm_mon;
  next.tm_mday = tm.tm_mday + 1;
  next.tm_hour = 0;
  next.tm_min = 0;
  next.tm_sec = 0;
  next.tm_isdst = -1;
  const std::time_t t = std::mktime(&next);
  if (t == static_cast<std::time_t>(-1) || t < 0) return std::nullopt;
  // A midnight that the clock skips is normalised past 00:00; that is not a midnight.
  if (next.tm_hour != 0 || next.tm_min != 0) return std::nullopt;
  return static_cast<std::uint64_t>(t) * 1000;
}

// ---- The operations on the state (under the lock) ----

void close_open_run(Inner& in, const std::string& id, std::uint64_t now) {
  for (Run& r : in.runs) {
    if (r.profile_id == id && !r.end_unix_ms) {
      r.end_unix_ms = std::max(now, r.start_unix_ms);
      return;
    }
  }
}

bool has_open_run(const Inner& in, const std::string& id) {
  return std::any_of(in.runs.begin(), in.runs.end(),
                     [&](const Run& r) { return r.profile_id == id && !r.end_unix_ms; });
}

void end_streak(Lifetime& life, std::uint64_t now, std::uint64_t start) {
  life.longest_streak_ms = std::max(life.longest_streak_ms, now > start ? now - start : 0);
  life.last_on_unix_ms = std::max(life.last_on_unix_ms, now);
}

bool apply_state(Inner& in, std::uint64_t now, const std::string& id, const std::string& name,
                 ProfileState state) {
  auto prev_it = in.live.find(id);
  // Nothing to do for a profile seen as it was (the common case: every profile is reported after
  // every compilation), without copying its entry.
  if (prev_it != in.live.end() && prev_it->second.state == state && prev_it->second.name == name) {
    auto life = in.lifetime.find(id);
    if (life != in.lifetime.end() && life->second.name == name && life->second.first_seen_unix_ms != 0)
      return false;
  }
  std::optional<Live> prev;
  if (prev_it != in.live.end()) prev = prev_it->second;
  if (prev && prev->name != name) {
    prev_it->second.name = name;
    for (Run& r : in.runs)
      if (r.profile_id == id) r.profile_name = name;
  }
  Lifetime& life = in.lifetime[id];
  life.name = name;
  if (life.first_seen_unix_ms == 0) life.first_seen_unix_ms = now;
  if (prev && prev->state == state) return false;

  std::optional<std::uint64_t> streak_start;
  if (prev && is_on(prev->state)) {
    close_open_run(in, id, now);
    if (is_on(state)) {
      streak_start = prev->streak_since_unix_ms.value_or(now);
    } else if (prev->streak_since_unix_ms) {
      end_streak(life, now, *prev->streak_since_unix_ms);
    }
  } else if (is_on(state)) {
    Run* newest = nullptr;
    for (Run& r : in.runs)
      if (r.profile_id == id && r.state == state) {
        newest = &r;
        break;
      }
    const bool reopen = newest != nullptr && newest->end_unix_ms &&
                        (*newest->end_unix_ms > now ? 0 : now - *newest->end_unix_ms) <= kReopenWithinMs;
    if (reopen) {
      newest->end_unix_ms.reset();
      streak_start = newest->start_unix_ms;
    } else {
      life.streak_count = sat_add32(life.streak_count, 1);
      streak_start = now;
    }
  } else if (prev && prev->streak_since_unix_ms) {
    end_streak(life, now, *prev->streak_since_unix_ms);
  }

  if (is_on(state) && !has_open_run(in, id)) {
    in.runs.push_front(Run{id, name, state, now, std::nullopt});
    while (in.runs.size() > kMaxRuns) in.runs.pop_back();
  }
  Live next;
  next.name = name;
  next.state = state;
  next.run_since_unix_ms = now;
  next.accrued_to_unix_ms = now;
  if (is_on(state)) next.streak_since_unix_ms = streak_start;
  in.live[id] = std::move(next);
  return true;
}

void credit(Inner& in, const std::string& id, const std::string& name, ProfileState state,
            const std::string& date, std::uint64_t secs) {
  DayTotals& day = in.days[date].try_emplace(id, DayTotals{id, name, 0, 0, 0}).first->second;
  day.profile_name = name;
  Lifetime& life = in.lifetime[id];
  life.name = name;
  if (state == ProfileState::Armed) {
    day.armed_seconds = sat_add(day.armed_seconds, secs);
    life.armed_seconds = sat_add(life.armed_seconds, secs);
  } else {
    day.blocking_seconds = sat_add(day.blocking_seconds, secs);
    life.blocking_seconds = sat_add(life.blocking_seconds, secs);
  }
  if (!life.last_on_date) {
    life.last_on_date = date;
    life.day_streak = 1;
  } else if (*life.last_on_date != date) {
    if (day_after(*life.last_on_date) == date)
      life.day_streak = sat_add32(life.day_streak, 1);
    else
      life.day_streak = 1;
    life.last_on_date = date;
  }
  life.longest_day_streak = std::max(life.longest_day_streak, life.day_streak);
  in.secs_since_save = sat_add(in.secs_since_save, secs);
}

void accrue_to(Inner& in, std::uint64_t now) {
  // The profiles that are on were mostly accrued to the same instant last time: its next midnight
  // (a calendar conversion with a look at the time zone file) is found once for all of them.
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> last_midnight;
  auto midnight_after = [&last_midnight](std::uint64_t m) {
    if (!last_midnight || last_midnight->first != m) last_midnight.emplace(m, next_local_midnight(m));
    return last_midnight->second;
  };
  for (auto& [id, live] : in.live) {
    const std::uint64_t a = live.accrued_to_unix_ms;
    if (a >= now || !is_on(live.state)) {
      live.accrued_to_unix_ms = now;
      continue;
    }
    std::uint64_t m = a;
    while (m < now) {
      std::uint64_t end = sat_add(m, kDayMs);
      if (auto midnight = midnight_after(m); midnight && *midnight > m) end = *midnight;
      const std::uint64_t w = std::min(end, now);
      const std::uint64_t length = w - m;
      if (length > 999) credit(in, id, live.name, live.state, local_iso_date(m), length / 1000);
      m = w;
    }
    live.accrued_to_unix_ms = m;
    Lifetime& life = in.lifetime[id];
    life.last_on_unix_ms = std::max(life.last_on_unix_ms, now);
  }
  while (in.days.size() > kMaxDays) in.days.erase(in.days.begin());
}

}  // namespace

std::string_view state_text(ProfileState s) {
  switch (s) {
    case ProfileState::Off:
      return "off";
    case ProfileState::Armed:
      return "armed";
    case ProfileState::Blocking:
      return "blocking";
  }
  return "off";
}

std::uint64_t unix_ms_now() {
  return storage::unix_ms_now();
}

std::chrono::year_month_day local_date_of(std::uint64_t ms) {
  std::tm tm{};
  if (!local_tm(ms, tm) && !local_tm(unix_ms_now(), tm))
    return std::chrono::year_month_day{std::chrono::year(1970), std::chrono::January, std::chrono::day(1)};
  return std::chrono::year_month_day{std::chrono::year(tm.tm_year + 1900),
                                     std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                     std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
}

std::string local_iso_date(std::uint64_t ms) {
  const auto date = local_date_of(ms);
  return format_date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string local_hhmm(std::uint64_t ms) {
  std::tm tm{};
  if (!local_tm(ms, tm)) return "--:--";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", tm.tm_hour % 100, tm.tm_min % 100);
  return buf;
}

std::optional<std::string> day_after(std::string_view date) {
  auto ymd = parse_date(date);
  if (!ymd) return std::nullopt;
  const std::chrono::year_month_day next{std::chrono::sys_days(*ymd) + std::chrono::days(1)};
  return format_date(static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                     static_cast<unsigned>(next.day()));
}

std::uint32_t day_streak_as_of(const Lifetime& life, std::string_view date) {
  if (!life.last_on_date) return 0;
  if (*life.last_on_date >= date) return life.day_streak;
  if (day_after(*life.last_on_date) == date) return life.day_streak;
  return 0;
}

std::shared_ptr<ProfileActivityLog> ProfileActivityLog::create() {
  return std::shared_ptr<ProfileActivityLog>(new ProfileActivityLog(std::nullopt));
}

std::size_t RunHash::operator()(const Run& r) const noexcept {
  std::size_t h = std::hash<std::string>{}(r.profile_id);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(r.profile_name));
  mix(std::hash<std::uint64_t>{}(r.start_unix_ms));
  mix(std::hash<std::uint64_t>{}(r.end_unix_ms.value_or(0)) ^ (r.end_unix_ms ? 1 : 0));
  mix(static_cast<std::size_t>(r.state));
  return h;
}

std::shared_ptr<ProfileActivityLog> ProfileActivityLog::load(fs::path path) {
  auto log = std::shared_ptr<ProfileActivityLog>(new ProfileActivityLog(path));
  // The newest copy, or the one before it when the newest did not reach the disk whole.
  std::optional<Persisted> p;
  (void)history_file::read_newest_usable(path, [&p](std::string_view text) {
    p = decode(text);
    return p.has_value();
  });
  if (!p) return log;
  Inner& in = log->inner_;
  in.runs.assign(p->runs.begin(), p->runs.end());
  in.live = std::move(p->live);
  in.lifetime = std::move(p->lifetime);
  for (auto& [date, list] : p->days) {
    auto& day = in.days[date];
    for (auto& t : list) {
      std::string id = t.profile_id;
      day.insert_or_assign(std::move(id), std::move(t));
    }
  }
  while (in.days.size() > kMaxDays) in.days.erase(in.days.begin());
  for (auto& [id, live] : in.live) {
    if (!is_on(live.state)) continue;
    const std::uint64_t k = live.accrued_to_unix_ms;
    for (Run& r : in.runs)
      if (r.profile_id == id && !r.end_unix_ms) r.end_unix_ms = std::max(k, r.start_unix_ms);
    if (live.streak_since_unix_ms) {
      Lifetime& life = in.lifetime[id];
      end_streak(life, k, *live.streak_since_unix_ms);
    }
    live.state = ProfileState::Off;
    live.streak_since_unix_ms.reset();
    live.run_since_unix_ms = k;
  }
  for (Run& r : in.runs)
    if (!r.end_unix_ms) r.end_unix_ms = r.start_unix_ms;
  in.secs_since_save = 0;
  return log;
}

void ProfileActivityLog::mark_saved_locked() {
  inner_.secs_since_save = 0;
}

void ProfileActivityLog::ask_for_save() {
  if (!path_) return;
  std::lock_guard lock(save_mutex_);
  ++saves_asked_;
  if (!writer_.joinable()) writer_ = std::thread([this] { write_saves(); });
  save_asked_.notify_one();
}

void ProfileActivityLog::write_saves() {
  std::unique_lock lock(save_mutex_);
  while (true) {
    save_asked_.wait(lock, [this] { return stopping_ || (!held_ && saves_asked_ > saves_written_); });
    if (saves_asked_ == saves_written_) return;  // stopping, and nothing left to write
    const std::uint64_t covered = saves_asked_;
    lock.unlock();
    {
      // The writer's texts of the last save, brought up to date: under the lock that every
      // compilation's report takes, only what changed is copied (and an instant patched where only
      // that moved); the texts left are rendered once the lock is released.
      std::lock_guard state(mutex_);
      refresh_texts(inner_, rendered_);
    }
    render_pending(rendered_);
    {
      vantrel_types::logging::Span span(vantrel_types::logging::Level::Info, kTarget, "activity.save");
      // A history store: written whole after every change, and allowed to lose its latest copy to a
      // power loss, so nothing is flushed. Never more than that copy, though: the one it replaces is
      // kept beside it until the next write, and read when the newest did not reach the disk. Written
      // from the kept texts as they lie; only this thread changes them.
      (void)history_file::replace_keeping_previous(*path_,
                                                   std::span<const std::string_view>(rendered_.pieces));
    }
    lock.lock();
    saves_written_ = covered;
    save_written_.notify_all();
  }
}

void ProfileActivityLog::hold_saves() {
  std::lock_guard lock(save_mutex_);
  held_ = true;
}

void ProfileActivityLog::release_saves() {
  std::lock_guard lock(save_mutex_);
  if (!held_) return;
  held_ = false;
  save_asked_.notify_one();
}

void ProfileActivityLog::flush() {
  std::unique_lock lock(save_mutex_);
  if (held_) {
    held_ = false;
    save_asked_.notify_one();
  }
  const std::uint64_t wanted = saves_asked_;
  save_written_.wait(lock, [&] { return saves_written_ >= wanted; });
}

ProfileActivityLog::~ProfileActivityLog() {
  {
    std::lock_guard lock(save_mutex_);
    stopping_ = true;
    save_asked_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
}

void ProfileActivityLog::observe(std::uint64_t now, const std::vector<ObservedProfile>& states) {
  bool save = false;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    accrue_to(inner_, now);
    std::vector<std::string_view> seen;
    seen.reserve(states.size());
    for (const auto& s : states) seen.push_back(s.id);
    // A compilation reports the profiles in id order already: then the kept entries are walked
    // beside them, and a profile seen as it was costs no lookup (apply_state's own first test).
    const bool in_order = std::is_sorted(seen.begin(), seen.end());
    auto live = inner_.live.begin();
    auto life = inner_.lifetime.begin();
    for (const auto& s : states) {
      if (in_order) {
        while (live != inner_.live.end() && live->first < s.id) ++live;
        while (life != inner_.lifetime.end() && life->first < s.id) ++life;
        if (live != inner_.live.end() && live->first == s.id && live->second.state == s.state &&
            live->second.name == s.name && life != inner_.lifetime.end() && life->first == s.id &&
            life->second.name == s.name && life->second.first_seen_unix_ms != 0)
          continue;
      }
      // Entries it adds sort at or before the walk's place, so the walk stays valid.
      changed |= apply_state(inner_, now, s.id, s.name, s.state);
    }
    if (!in_order) std::sort(seen.begin(), seen.end());
    std::vector<std::pair<std::string, std::string>> vanished;
    auto next_seen = seen.begin();
    for (const auto& [id, entry] : inner_.live) {
      while (next_seen != seen.end() && *next_seen < id) ++next_seen;
      if (is_on(entry.state) && (next_seen == seen.end() || *next_seen != id))
        vanished.emplace_back(id, entry.name);
    }
    for (const auto& [id, name] : vanished) changed |= apply_state(inner_, now, id, name, ProfileState::Off);
    if (changed || inner_.secs_since_save >= 60) {
      mark_saved_locked();
      save = true;
    }
  }
  if (save) ask_for_save();
  if (changed) notify_.notify_waiters();
}

void ProfileActivityLog::forget(std::uint64_t now, const std::string& profile_id) {
  {
    std::lock_guard lock(mutex_);
    accrue_to(inner_, now);
    // A profile still on is turned off first, so its open run ends where it was deleted.
    if (auto it = inner_.live.find(profile_id); it != inner_.live.end() && is_on(it->second.state))
      apply_state(inner_, now, profile_id, it->second.name, ProfileState::Off);
    const bool had = inner_.live.erase(profile_id) + inner_.lifetime.erase(profile_id) > 0;
    if (!had) return;
    mark_saved_locked();
  }
  ask_for_save();
  notify_.notify_waiters();
}

void ProfileActivityLog::tick(std::uint64_t now) {
  {
    std::lock_guard lock(mutex_);
    accrue_to(inner_, now);
    if (inner_.secs_since_save < 60) return;
    mark_saved_locked();
  }
  ask_for_save();
}

std::vector<std::string> ProfileActivityLog::note_block(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  accrue_to(inner_, now);
  const std::string date = local_iso_date(now);
  std::vector<std::string> ids;
  for (const auto& [id, live] : inner_.live) {
    if (live.state != ProfileState::Blocking) continue;
    ids.push_back(id);
    DayTotals& day = inner_.days[date].try_emplace(id, DayTotals{id, live.name, 0, 0, 0}).first->second;
    day.profile_name = live.name;
    day.block_count = sat_add32(day.block_count, 1);
    Lifetime& life = inner_.lifetime[id];
    life.name = live.name;
    life.block_count = sat_add32(life.block_count, 1);
  }
  while (inner_.days.size() > kMaxDays) inner_.days.erase(inner_.days.begin());
  return ids;
}

std::vector<std::string> ProfileActivityLog::blocking_profile_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  for (const auto& [id, live] : inner_.live)
    if (live.state == ProfileState::Blocking) ids.push_back(id);
  return ids;  // the map keeps them sorted
}

ActivitySnapshot ProfileActivityLog::snapshot(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  accrue_to(inner_, now);
  const std::string today = local_iso_date(now);
  ActivitySnapshot snap;
  for (const auto& [date, totals] : inner_.days) {
    auto& list = snap.days[date];
    for (const auto& [id, t] : totals) list.push_back(t);
    std::stable_sort(list.begin(), list.end(), [](const DayTotals& a, const DayTotals& b) {
      const auto sa = sat_add(a.armed_seconds, a.blocking_seconds);
      const auto sb = sat_add(b.armed_seconds, b.blocking_seconds);
      if (sa != sb) return sa > sb;
      return a.profile_name < b.profile_name;
    });
  }
  for (const auto& [id, life] : inner_.lifetime) {
    ProfileTotals t;
    t.profile_id = id;
    auto live = inner_.live.find(id);
    const Live* v = live == inner_.live.end() ? nullptr : &live->second;
    t.profile_name = v ? v->name : life.name;
    t.current_state = v ? v->state : ProfileState::Off;
    t.current_streak_since_unix_ms = v ? v->streak_since_unix_ms : std::nullopt;
    if (auto day = inner_.days.find(today); day != inner_.days.end()) {
      if (auto y = day->second.find(id); y != day->second.end()) {
        t.armed_seconds_today = y->second.armed_seconds;
        t.blocking_seconds_today = y->second.blocking_seconds;
        t.block_count_today = y->second.block_count;
      }
    }
    t.armed_seconds_total = life.armed_seconds;
    t.blocking_seconds_total = life.blocking_seconds;
    t.block_count_total = life.block_count;
    t.first_seen_unix_ms = life.first_seen_unix_ms;
    t.streak_count = life.streak_count;
    t.longest_day_streak = life.longest_day_streak;
    const bool streaking = v && v->streak_since_unix_ms;
    t.longest_streak_ms = life.longest_streak_ms;
    if (streaking) {
      const std::uint64_t s = *v->streak_since_unix_ms;
      t.longest_streak_ms = std::max(t.longest_streak_ms, now > s ? now - s : 0);
    }
    t.last_on_unix_ms = streaking ? now : life.last_on_unix_ms;
    t.day_streak = day_streak_as_of(life, today);
    snap.totals.push_back(std::move(t));
  }
  std::stable_sort(snap.totals.begin(), snap.totals.end(),
                   [](const ProfileTotals& a, const ProfileTotals& b) {
                     if (a.profile_name != b.profile_name) return a.profile_name < b.profile_name;
                     return a.profile_id < b.profile_id;
                   });
  snap.runs.assign(inner_.runs.begin(), inner_.runs.end());
  std::stable_sort(snap.runs.begin(), snap.runs.end(), [](const Run& a, const Run& b) {
    const bool ao = !a.end_unix_ms, bo = !b.end_unix_ms;
    if (ao != bo) return ao;
    return a.start_unix_ms > b.start_unix_ms;
  });
  return snap;
}

asio::awaitable<void> ProfileActivityLog::changed() {
  co_await notify_.wait();
}

Inner ProfileActivityLog::inner_copy() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

}  // namespace vantrel_daemon_backend::profile_activity
