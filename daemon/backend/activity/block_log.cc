#include "daemon/backend/activity/block_log.h"

#include <algorithm>

#include "daemon/backend/storage/store_files.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_daemon_backend::block_log {
namespace {

using Json = nlohmann::json;
namespace migration = vantrel_daemon_shared::migration;
using vantrel_runtime::ObjectReader;
using vantrel_runtime::read_list_of;

vantrel_runtime::Result<BlockKind> read_kind(const Json& v) {
  static constexpr std::string_view kWords[] = {"website", "app", "dns"};
  static constexpr BlockKind kKinds[] = {BlockKind::Website, BlockKind::App, BlockKind::Dns};
  return kKinds[VANTREL_TRY(vantrel_runtime::read_variant(v, kWords, "a string"))];
}

vantrel_runtime::Result<Disguise> read_disguise(const Json& v) {
  ObjectReader r(v, "struct Disguise");
  Disguise d;
  d.copy_of = r.required<std::string>("copy_of");
  d.fingerprint = r.required<std::string>("fingerprint");
  d.path = r.required<std::string>("path");
  d.pattern = r.required<std::string>("pattern");
  return r.finish(std::move(d));
}

vantrel_runtime::Result<BlockEvent> read_event(const Json& v) {
  ObjectReader r(v, "struct BlockEvent");
  BlockEvent e;
  e.bundle_id = r.maybe<std::string>("bundle_id");
  e.disguise = r.maybe_with("disguise", read_disguise);
  e.kind = r.required_with("kind", read_kind);
  e.profile_ids = r.with_default<std::vector<std::string>>("profile_ids", {});
  e.target = r.required<std::string>("target");
  e.unix_ms = r.required<std::uint64_t>("unix_ms");
  return r.finish(std::move(e));
}

vantrel_runtime::Result<BlockDayStat> read_stat(const Json& v) {
  ObjectReader r(v, "struct BlockDayStat");
  BlockDayStat s;
  s.bundle_id = r.maybe<std::string>("bundle_id");
  s.count = r.required<std::uint32_t>("count");
  s.kind = r.required_with("kind", read_kind);
  s.target = r.required<std::string>("target");
  return r.finish(std::move(s));
}

Json opt_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

}  // namespace

std::string_view kind_text(BlockKind k) {
  switch (k) {
    case BlockKind::Website:
      return "website";
    case BlockKind::App:
      return "app";
    case BlockKind::Dns:
      return "dns";
  }
  return "website";
}

std::shared_ptr<BlockLog> BlockLog::create() {
  return std::shared_ptr<BlockLog>(new BlockLog(std::nullopt));
}

std::optional<BlockLog::Persisted> BlockLog::decode(std::string_view text) {
  static const migration::Step steps[] = {migration::object_v0_to_v1};
  auto loaded = migration::load_versioned<Persisted>(text, steps, [](const Json& j) {
    ObjectReader r(j, "struct Persisted");
    Persisted p;
    p.days = r.with_default_with(
        "days",
        [](const Json& d) -> vantrel_runtime::Result<std::map<std::string, std::vector<BlockDayStat>>> {
          if (!d.is_object()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(d, "a map"));
          std::map<std::string, std::vector<BlockDayStat>> out;
          for (auto it = d.begin(); it != d.end(); ++it) {
            auto list = VANTREL_TRY(read_list_of<BlockDayStat>(it.value(), read_stat));
            out.emplace(it.key(), std::move(list));
          }
          return out;
        },
        std::map<std::string, std::vector<BlockDayStat>>{});
    p.recent = r.with_default_with(
        "recent", [](const Json& a) { return read_list_of<BlockEvent>(a, read_event); },
        std::vector<BlockEvent>{});
    if (!r.ok()) throw std::runtime_error(r.error()->message);
    return p;
  });
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

std::string BlockLog::render(const Persisted& p) {
  Json recent = Json::array();
  for (const auto& e : p.recent) {
    Json o{{"bundle_id", opt_text(e.bundle_id)},
           {"kind", std::string(kind_text(e.kind))},
           {"profile_ids", e.profile_ids},
           {"target", e.target},
           {"unix_ms", e.unix_ms}};
    if (e.disguise)
      o["disguise"] = Json{{"copy_of", e.disguise->copy_of},
                           {"fingerprint", e.disguise->fingerprint},
                           {"path", e.disguise->path},
                           {"pattern", e.disguise->pattern}};
    recent.push_back(std::move(o));
  }
  Json days = Json::object();
  for (const auto& [date, stats] : p.days) {
    Json arr = Json::array();
    for (const auto& s : stats)
      arr.push_back(Json{{"bundle_id", opt_text(s.bundle_id)},
                         {"count", s.count},
                         {"kind", std::string(kind_text(s.kind))},
                         {"target", s.target}});
    days[date] = std::move(arr);
  }
  Json doc = Json::object();
  doc["days"] = std::move(days);
  doc["recent"] = std::move(recent);
  return vantrel_runtime::dump_json(migration::stamp_object_version(std::move(doc), 1));
}

std::shared_ptr<BlockLog> BlockLog::load(fs::path path) {
  auto log = std::shared_ptr<BlockLog>(new BlockLog(path));
  auto text = storage::read_store_file(path);
  if (!text) return log;
  auto p = decode(*text);
  if (!p) return log;
  log->recent_.assign(p->recent.begin(), p->recent.end());
  for (auto& [date, stats] : p->days) {
    auto& day = log->days_[date];
    for (auto& s : stats) {
      DayEntry& e = day[{s.target, s.kind}];
      e.count = e.count > UINT32_MAX - s.count ? UINT32_MAX : e.count + s.count;
      if (s.bundle_id) e.bundle_id = s.bundle_id;
    }
  }
  while (log->days_.size() > kMaxDays) log->days_.erase(log->days_.begin());
  return log;
}

void BlockLog::set_clock_for_test(std::function<std::uint64_t()> now_ms) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(now_ms);
}

std::uint64_t BlockLog::now() const {
  std::function<std::uint64_t()> clock;
  {
    std::lock_guard lock(mutex_);
    clock = clock_;
  }
  return clock ? clock() : profile_activity::unix_ms_now();
}

void BlockLog::record_event(BlockKind kind, std::string_view target,
                            std::optional<std::string_view> bundle_id, std::uint64_t at_ms,
                            std::optional<Disguise> disguise) {
  if (target.empty()) return;
  if (bundle_id && bundle_id->empty()) bundle_id.reset();
  const std::uint64_t now_ms = now();
  const std::uint64_t at = (at_ms >= 1 && at_ms <= now_ms) ? at_ms : now_ms;
  const std::string date = profile_activity::local_iso_date(at);
  const std::string tgt(target);
  {
    std::lock_guard lock(mutex_);
    DedupKey key{tgt, kind, disguise.has_value()};
    auto it = dedupe_.find(key);
    if (it != dedupe_.end()) {
      const std::uint64_t diff = it->second > at ? it->second - at : at - it->second;
      if (diff <= kDuplicateWithinMs) return;
    }
    dedupe_[key] = at;
  }
  // A blocked website or name gets its line at the terminal here; an ended program has its own, from
  // the app blocker, for each process it ends.
  if (kind != BlockKind::App)
    VLOG_NOTICE("vantrel_daemon_backend::block_log",
                std::string(kind == BlockKind::Website ? "blocked the website " : "blocked the name ") + tgt);
  std::vector<std::string> profile_ids;
  if (now_ms - at <= kAttributeWithinMs) {
    std::shared_ptr<profile_activity::ProfileActivityLog> activity;
    {
      std::lock_guard lock(activity_mutex_);
      activity = activity_;
    }
    if (activity) profile_ids = activity->note_block(now_ms);
  }
  std::optional<std::pair<std::uint64_t, Persisted>> copy;
  {
    std::lock_guard lock(mutex_);
    BlockEvent e{at,
                 kind,
                 tgt,
                 bundle_id ? std::optional<std::string>(std::string(*bundle_id)) : std::nullopt,
                 std::move(profile_ids),
                 std::move(disguise)};
    auto pos =
        std::find_if(recent_.begin(), recent_.end(), [&](const BlockEvent& x) { return x.unix_ms <= at; });
    recent_.insert(pos, std::move(e));
    while (recent_.size() > kMaxRecent) recent_.pop_back();
    DayEntry& entry = days_[date][{tgt, kind}];
    if (entry.count < UINT32_MAX) entry.count += 1;
    if (bundle_id) entry.bundle_id = std::string(*bundle_id);
    while (days_.size() > kMaxDays) days_.erase(days_.begin());
    if (path_) {
      Persisted p;
      p.recent.assign(recent_.begin(), recent_.end());
      for (const auto& [d, entries] : days_) {
        auto& list = p.days[d];
        for (const auto& [k, v] : entries)
          list.push_back(BlockDayStat{k.first, k.second, v.count, v.bundle_id});
      }
      copy.emplace(++save_sequence_, std::move(p));
    }
  }
  if (copy) {
    std::lock_guard lock(write_mutex_);
    if (copy->first > written_sequence_) {
      written_sequence_ = copy->first;
      (void)storage::replace_private(*path_, storage::companion(*path_, "json.tmp"), render(copy->second));
    }
  }
  notify_.notify_waiters();
}

void BlockLog::record_disguise(DisguiseEvent event, std::string_view fingerprint, std::string_view copy_of,
                               std::string_view app_id) {
  std::shared_ptr<DisguiseEventSink> sink;
  {
    std::lock_guard lock(sink_mutex_);
    sink = sink_;
  }
  const std::string_view name = vantrel_runtime::trim_white_space(event.app_name);
  const std::string target = name.empty() ? event.pattern : std::string(name);
  Disguise d{event.pattern, event.path, std::string(fingerprint), std::string(copy_of)};
  const std::uint64_t at = event.caught_at_ms < 0 ? 0 : static_cast<std::uint64_t>(event.caught_at_ms);
  if (sink) sink->report_disguise_event(event);
  record_event(BlockKind::App, target,
               app_id.empty() ? std::nullopt : std::optional<std::string_view>(app_id), at, std::move(d));
}

std::vector<BlockEvent> BlockLog::recent_events() const {
  std::lock_guard lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

std::map<std::string, std::vector<BlockDayStat>> BlockLog::day_stats() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<BlockDayStat>> out;
  for (const auto& [date, entries] : days_) {
    auto& list = out[date];
    for (const auto& [k, v] : entries) list.push_back(BlockDayStat{k.first, k.second, v.count, v.bundle_id});
    std::stable_sort(list.begin(), list.end(), [](const BlockDayStat& a, const BlockDayStat& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.target < b.target;
    });
  }
  return out;
}

void BlockLog::attach_activity_log(std::shared_ptr<profile_activity::ProfileActivityLog> log) {
  std::lock_guard lock(activity_mutex_);
  activity_ = std::move(log);
}

void BlockLog::attach_disguise_sink(std::shared_ptr<DisguiseEventSink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = std::move(sink);
}

asio::awaitable<void> BlockLog::changed() {
  co_await notify_.wait();
}

}  // namespace vantrel_daemon_backend::block_log
