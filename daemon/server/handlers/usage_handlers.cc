// The desktop usage handlers of VantrelDaemonServer and the conversions behind them.
#include "daemon/server/handlers/usage_handlers.h"

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <random>
#include <set>

#include "daemon/server/vantrel_daemon_server.h"

namespace vantrel_daemon_server {

namespace backend = vantrel_daemon_backend;
namespace block_log = vantrel_daemon_backend::block_log;
namespace activity = vantrel_daemon_backend::profile_activity;

namespace usage_handlers {

namespace {

template <class Entry, class SetKey>
Rows<Entry> time_entries(const SecondsByKey& seconds, SetKey set_key) {
  std::vector<std::pair<const std::string*, std::uint64_t>> order;
  order.reserve(seconds.size());
  for (const auto& [key, secs] : seconds) order.emplace_back(&key, secs);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  Rows<Entry> out;
  out.Reserve(static_cast<int>(order.size()));
  for (const auto& [key, secs] : order) {
    Entry* e = out.Add();
    set_key(*e, *key);
    e->set_seconds_total(secs);
  }
  return out;
}

void fill_block_stat(pb::BlockStat& out, const block_log::BlockDayStat& stat) {
  out.set_target(stat.target);
  out.set_kind(std::string(block_log::kind_text(stat.kind)));
  out.set_count(stat.count);
  if (stat.bundle_id) out.set_bundle_id(*stat.bundle_id);
}

void fill_day_times(pb::DesktopUsageDay& day, const backend::DayBuckets& buckets) {
  *day.mutable_window_times() = window_time_entries(buckets.window_buckets);
  *day.mutable_executable_times() = exe_time_entries(buckets.exe_path_seconds);
  *day.mutable_website_times() = website_time_entries(buckets.website_buckets);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

unsigned digits(std::string_view text) {
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

}  // namespace

Rows<pb::DesktopWindowTimeEntry> window_time_entries(const SecondsByKey& seconds) {
  return time_entries<pb::DesktopWindowTimeEntry>(
      seconds, [](pb::DesktopWindowTimeEntry& e, const std::string& k) { e.set_bucket_key(k); });
}

Rows<pb::DesktopExeTimeEntry> exe_time_entries(const SecondsByKey& seconds) {
  return time_entries<pb::DesktopExeTimeEntry>(
      seconds, [](pb::DesktopExeTimeEntry& e, const std::string& k) { e.set_executable_path(k); });
}

Rows<pb::DesktopWebsiteTimeEntry> website_time_entries(const SecondsByKey& seconds) {
  return time_entries<pb::DesktopWebsiteTimeEntry>(
      seconds, [](pb::DesktopWebsiteTimeEntry& e, const std::string& k) { e.set_site_key(k); });
}

Rows<pb::DesktopUsageKeyHours> key_hours_to_proto(const HoursByKey& hours) {
  // The map's order is the keys' byte-wise order (std::string compares as unsigned bytes).
  Rows<pb::DesktopUsageKeyHours> out;
  for (const auto& [key, list] : hours) {
    if (std::all_of(list.begin(), list.end(), [](std::uint32_t s) { return s == 0; })) continue;
    auto* row = out.Add();
    row->set_key(key);
    row->mutable_seconds()->Add(list.begin(), list.end());
  }
  return out;
}

Rows<pb::DesktopUsageSpan> spans_to_proto(const backend::DaySpans& spans) {
  Rows<pb::DesktopUsageSpan> out;
  for (const auto& span : spans.spans) {
    if (span.key_index >= spans.keys.size()) continue;
    auto* row = out.Add();
    row->set_key(spans.keys[span.key_index]);
    row->set_start_unix_ms(span.start_unix_ms);
    row->set_end_unix_ms(span.end_unix_ms);
  }
  return out;
}

pb::DesktopProbeCapability capability_code(backend::FocusCapability capability) {
  switch (capability) {
    case backend::FocusCapability::Full:
      return pb::DESKTOP_PROBE_CAPABILITY_FULL;
    case backend::FocusCapability::AppOnlyFallback:
      return pb::DESKTOP_PROBE_CAPABILITY_APP_ONLY;
    case backend::FocusCapability::Unavailable:
      break;
  }
  return pb::DESKTOP_PROBE_CAPABILITY_UNAVAILABLE;
}

pb::ProfileActivityState state_code(activity::ProfileState state) {
  switch (state) {
    case activity::ProfileState::Off:
      return pb::PROFILE_ACTIVITY_STATE_OFF;
    case activity::ProfileState::Armed:
      return pb::PROFILE_ACTIVITY_STATE_ARMED;
    case activity::ProfileState::Blocking:
      break;
  }
  return pb::PROFILE_ACTIVITY_STATE_BLOCKING;
}

pb::GetDesktopUsageStatisticsResponse statistics_snapshot_to_proto(
    const backend::DesktopStatisticsSnapshot& snap, const block_log::BlockLog* blocks,
    activity::ProfileActivityLog* activity_log, std::uint64_t now_ms) {
  pb::GetDesktopUsageStatisticsResponse r;
  for (const auto& segment : snap.focus_segments) {
    auto* s = r.add_window_focus_segments();
    s->set_bucket_key(segment.bucket_key);
    s->set_start_unix_ms(segment.start_unix_ms);
    s->set_end_unix_ms(segment.end_unix_ms);
  }
  if (snap.current_bucket_key) {
    auto* focus = r.mutable_current_focus();
    focus->set_bucket_key(*snap.current_bucket_key);
    focus->set_since_unix_ms(snap.current_since_unix_ms);
  }

  // Days: every date of the tracker's table or of the block log's statistics, newest first.
  const auto day_stats =
      blocks ? blocks->day_stats() : std::map<std::string, std::vector<block_log::BlockDayStat>>{};
  std::set<std::string, std::greater<>> dates;
  for (const auto& [date, _] : snap.days) dates.insert(date);
  for (const auto& [date, _] : day_stats) dates.insert(date);
  // Today's lists travel once, at the top of the answer: a day of ten thousand windows would
  // otherwise be encoded, sent and converted twice. The entry of the tracker's today leaves its
  // own lists empty when it is the newest day sent and the top lists are exactly its lists; a
  // reader takes the newest day's lists from the top when its own three are empty.
  const bool today_on_top = [&] {
    if (snap.today.empty() || dates.empty() || *dates.begin() != snap.today) return false;
    auto it = snap.days.find(snap.today);
    return it != snap.days.end() && it->second && it->second->window_buckets == snap.window_buckets &&
           it->second->exe_path_seconds == snap.exe_path_seconds &&
           it->second->website_buckets == snap.website_buckets;
  }();
  for (const auto& date : dates) {
    auto* day = r.add_days();
    day->set_date(date);
    const bool on_top = today_on_top && date == snap.today;
    if (auto it = snap.days.find(date); it != snap.days.end() && it->second && !on_top)
      fill_day_times(*day, *it->second);
    if (auto it = day_stats.find(date); it != day_stats.end())
      for (const auto& stat : it->second) fill_block_stat(*day->add_block_totals(), stat);
  }

  if (blocks) {
    for (const auto& event : blocks->recent_events()) {
      // A disguised copy's details stay in the log.
      auto* e = r.add_recent_blocks();
      e->set_unix_ms(event.unix_ms);
      e->set_kind(std::string(block_log::kind_text(event.kind)));
      e->set_target(event.target);
      if (event.bundle_id) e->set_bundle_id(*event.bundle_id);
      for (const auto& id : event.profile_ids) e->add_profile_ids(id);
    }
  }

  if (activity_log) {
    const activity::ActivitySnapshot a = activity_log->snapshot(now_ms);
    for (const auto& run : a.runs) {
      auto* out = r.add_profile_runs();
      out->set_profile_id(run.profile_id);
      out->set_profile_name(run.profile_name);
      out->set_state(state_code(run.state));
      out->set_start_unix_ms(run.start_unix_ms);
      if (run.end_unix_ms) out->set_end_unix_ms(*run.end_unix_ms);
    }
    for (auto it = a.days.rbegin(); it != a.days.rend(); ++it) {
      auto* day = r.add_profile_days();
      day->set_date(it->first);
      for (const auto& t : it->second) {
        auto* out = day->add_profiles();
        out->set_profile_id(t.profile_id);
        out->set_profile_name(t.profile_name);
        out->set_armed_seconds(t.armed_seconds);
        out->set_blocking_seconds(t.blocking_seconds);
        out->set_block_count(t.block_count);
      }
    }
    for (const auto& t : a.totals) {
      auto* out = r.add_profile_totals();
      out->set_profile_id(t.profile_id);
      out->set_profile_name(t.profile_name);
      out->set_current_state(state_code(t.current_state));
      if (t.current_streak_since_unix_ms)
        out->set_current_streak_since_unix_ms(*t.current_streak_since_unix_ms);
      out->set_armed_seconds_today(t.armed_seconds_today);
      out->set_blocking_seconds_today(t.blocking_seconds_today);
      out->set_armed_seconds_total(t.armed_seconds_total);
      out->set_blocking_seconds_total(t.blocking_seconds_total);
      out->set_longest_streak_ms(t.longest_streak_ms);
      out->set_streak_count(t.streak_count);
      out->set_day_streak(t.day_streak);
      out->set_longest_day_streak(t.longest_day_streak);
      out->set_first_seen_unix_ms(t.first_seen_unix_ms);
      out->set_last_on_unix_ms(t.last_on_unix_ms);
      out->set_block_count_today(t.block_count_today);
      out->set_block_count_total(t.block_count_total);
    }
  }

  *r.mutable_window_times() = window_time_entries(snap.window_buckets);
  *r.mutable_executable_times() = exe_time_entries(snap.exe_path_seconds);
  *r.mutable_website_times() = website_time_entries(snap.website_buckets);

  auto* probe = r.mutable_probe_status();
  probe->set_capability(capability_code(backend::focus_capability(snap.probe_status)));
  if (snap.probe_status.reason) probe->set_missing_permission(*snap.probe_status.reason);
  return r;
}

pb::GetDesktopUsageDetailResponse detail_to_proto(const std::map<std::string, backend::DayBuckets>& days,
                                                  bool include_spans) {
  pb::GetDesktopUsageDetailResponse r;
  for (auto it = days.rbegin(); it != days.rend(); ++it) {
    const auto& day = it->second;
    auto* out = r.add_days();
    out->set_date(it->first);
    out->mutable_screen_hours()->Add(day.screen_hours.begin(), day.screen_hours.end());
    *out->mutable_app_hours() = key_hours_to_proto(day.app_hours);
    *out->mutable_site_hours() = key_hours_to_proto(day.site_hours);
    if (include_spans) {
      *out->mutable_app_spans() = spans_to_proto(day.app_spans);
      *out->mutable_site_spans() = spans_to_proto(day.site_spans);
    }
  }
  return r;
}

std::optional<std::chrono::year_month_day> parse_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_digit(text[i])) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(digits(text.substr(0, 4)))),
                                        std::chrono::month(digits(text.substr(5, 2))),
                                        std::chrono::day(digits(text.substr(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace usage_handlers

namespace {

using StatsReply = Reply<pb::GetDesktopUsageStatisticsResponse>;

// One watch of the usage statistics: a first item at once, then one whenever the tracker
// broadcasts a snapshot, the block log records a block or the activity log records a state change.
// The three waits start in a rotation from a random one, so a busy broadcast hides no log change.
// It never yields an error; it ends when the tracker's broadcast closes.
class UsageItems final : public stubs::ItemStream<pb::GetDesktopUsageStatisticsResponse> {
 public:
  UsageItems(backend::SharedDesktopTracker tracker, std::shared_ptr<block_log::BlockLog> blocks,
             std::shared_ptr<activity::ProfileActivityLog> activity_log, std::uint64_t seed)
      : tracker_(std::move(tracker)),
        rx_(tracker_->subscribe()),
        blocks_(std::move(blocks)),
        activity_(std::move(activity_log)),
        rotation_(seed) {}

  asio::awaitable<std::optional<StatsReply>> next() override {
    if (!first_sent_) {
      first_sent_ = true;
      co_return StatsReply(convert(tracker_->statistics_snapshot()));
    }
    while (true) {
      std::optional<std::expected<backend::SharedSnapshot, vantrel_runtime::BroadcastError>> received;
      co_await first_event(received);
      if (!received) co_return StatsReply(convert(tracker_->statistics_snapshot()));
      if (*received) co_return StatsReply(convert(***received));
      // Fallen behind the broadcast: the dropped snapshots are forgotten, the next event counts.
      if (received->error().kind == vantrel_runtime::BroadcastError::Lagged) continue;
      co_return std::nullopt;
    }
  }

 private:
  pb::GetDesktopUsageStatisticsResponse convert(const backend::DesktopStatisticsSnapshot& snap) {
    return usage_handlers::statistics_snapshot_to_proto(snap, blocks_.get(), activity_.get(),
                                                        activity::unix_ms_now());
  }

  // Waits for the first of the three sources. What the broadcast delivered (even when another
  // source won the race at the same moment) is left in `received`.
  asio::awaitable<void> first_event(
      std::optional<std::expected<backend::SharedSnapshot, vantrel_runtime::BroadcastError>>& received) {
    auto ex = co_await asio::this_coro::executor;
    auto broadcast = [this, &received]() -> asio::awaitable<void> {
      received.emplace(co_await rx_.receive());
    };
    auto blocks = [this]() -> asio::awaitable<void> {
      if (blocks_)
        co_await blocks_->changed();
      else
        co_await never_.wait();
    };
    auto states = [this]() -> asio::awaitable<void> {
      if (activity_)
        co_await activity_->changed();
      else
        co_await never_.wait();
    };
    std::array<asio::awaitable<void>, 3> waits;
    const std::size_t start = std::uniform_int_distribution<std::size_t>(0, 2)(rotation_);
    waits[(3 - start) % 3] = broadcast();
    waits[(4 - start) % 3] = blocks();
    waits[(5 - start) % 3] = states();
    auto [order, e0, e1, e2] = co_await asio::experimental::make_parallel_group(
                                   asio::co_spawn(ex, std::move(waits[0]), asio::experimental::deferred),
                                   asio::co_spawn(ex, std::move(waits[1]), asio::experimental::deferred),
                                   asio::co_spawn(ex, std::move(waits[2]), asio::experimental::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::array<std::exception_ptr, 3> errors{e0, e1, e2};
    // The first to finish decides; the others were cancelled. Only the winner's failure (the task
    // being aborted) is passed on.
    if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
  }

  backend::SharedDesktopTracker tracker_;
  vantrel_runtime::BroadcastReceiver<backend::SharedSnapshot> rx_;
  std::shared_ptr<block_log::BlockLog> blocks_;
  std::shared_ptr<activity::ProfileActivityLog> activity_;
  std::minstd_rand rotation_;
  vantrel_runtime::Notify never_;
  bool first_sent_ = false;
};

}  // namespace

asio::awaitable<Reply<pb::GetDesktopUsageStatisticsResponse>>
VantrelDaemonServer::get_desktop_usage_statistics(Request<pb::GetDesktopUsageStatisticsRequest>) {
  // The wall clock, as the activity log records its runs by it.
  const auto snap = desktop_->statistics_snapshot();
  co_return usage_handlers::statistics_snapshot_to_proto(snap, env_.block_log.get(), activity_log_.get(),
                                                         activity::unix_ms_now());
}

asio::awaitable<StreamReply<pb::GetDesktopUsageStatisticsResponse>>
VantrelDaemonServer::watch_desktop_usage_statistics(Request<pb::WatchDesktopUsageStatisticsRequest>) {
  std::unique_ptr<stubs::ItemStream<pb::GetDesktopUsageStatisticsResponse>> items =
      std::make_unique<UsageItems>(desktop_, env_.block_log, activity_log_, env_.random->next_u64());
  co_return items;
}

asio::awaitable<Reply<pb::GetDesktopUsageDetailResponse>> VantrelDaemonServer::get_desktop_usage_detail(
    Request<pb::GetDesktopUsageDetailRequest> request) {
  const auto& q = request.message;
  std::vector<std::string> dates;
  dates.reserve(static_cast<std::size_t>(q.dates_size()));
  for (const auto& text : q.dates()) {
    if (!usage_handlers::parse_date(text))
      co_return std::unexpected(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not a YYYY-MM-DD date: " + text));
    dates.push_back(text);
  }
  co_return usage_handlers::detail_to_proto(desktop_->usage_detail(dates, backend::unix_ms_now()),
                                            q.include_spans());
}

}  // namespace vantrel_daemon_server
