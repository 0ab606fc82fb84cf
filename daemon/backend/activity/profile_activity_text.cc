// The activity history read straight from its text (profile_activity_text.h).
#include "daemon/backend/activity/profile_activity_text.h"

#include "shared/runtime/json_text_reader.h"

namespace vantrel_daemon_backend::profile_activity {
namespace {

using vantrel_runtime::JsonTextReader;
using vantrel_runtime::JsonTextSeen;

bool read_state(JsonTextReader& t, ProfileState& out) {
  std::string word;
  if (!t.string(word)) return false;
  if (word == "off")
    out = ProfileState::Off;
  else if (word == "armed")
    out = ProfileState::Armed;
  else if (word == "blocking")
    out = ProfileState::Blocking;
  else
    return false;
  return true;
}

bool read_run(JsonTextReader& t, Run& run) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("end_unix_ms", 0, t.u64_or_null(run.end_unix_ms));
    VANTREL_JSON_TEXT_FIELD("profile_id", 1, t.string(run.profile_id));
    VANTREL_JSON_TEXT_FIELD("profile_name", 2, t.string(run.profile_name));
    VANTREL_JSON_TEXT_FIELD("start_unix_ms", 3, t.u64(run.start_unix_ms));
    VANTREL_JSON_TEXT_FIELD("state", 4, read_state(t, run.state));
    return false;
  });
  return read && seen.has(1) && seen.has(2) && seen.has(3) && seen.has(4);
}

bool read_live(JsonTextReader& t, Live& l) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("accrued_to_unix_ms", 0, t.u64(l.accrued_to_unix_ms));
    VANTREL_JSON_TEXT_FIELD("name", 1, t.string(l.name));
    VANTREL_JSON_TEXT_FIELD("run_since_unix_ms", 2, t.u64(l.run_since_unix_ms));
    VANTREL_JSON_TEXT_FIELD("state", 3, read_state(t, l.state));
    VANTREL_JSON_TEXT_FIELD("streak_since_unix_ms", 4, t.u64_or_null(l.streak_since_unix_ms));
    return false;
  });
  return read && seen.has(0) && seen.has(1) && seen.has(2) && seen.has(3);
}

bool read_lifetime(JsonTextReader& t, Lifetime& l) {
  JsonTextSeen seen;
  return t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("armed_seconds", 0, t.u64(l.armed_seconds));
    VANTREL_JSON_TEXT_FIELD("block_count", 1, t.u32(l.block_count));
    VANTREL_JSON_TEXT_FIELD("blocking_seconds", 2, t.u64(l.blocking_seconds));
    VANTREL_JSON_TEXT_FIELD("day_streak", 3, t.u32(l.day_streak));
    VANTREL_JSON_TEXT_FIELD("first_seen_unix_ms", 4, t.u64(l.first_seen_unix_ms));
    if (k == "last_on_date") {
      if (!seen.first(5)) return false;
      if (t.null()) return true;
      return t.string(l.last_on_date.emplace());
    }
    VANTREL_JSON_TEXT_FIELD("last_on_unix_ms", 6, t.u64(l.last_on_unix_ms));
    VANTREL_JSON_TEXT_FIELD("longest_day_streak", 7, t.u32(l.longest_day_streak));
    VANTREL_JSON_TEXT_FIELD("longest_streak_ms", 8, t.u64(l.longest_streak_ms));
    VANTREL_JSON_TEXT_FIELD("name", 9, t.string(l.name));
    VANTREL_JSON_TEXT_FIELD("streak_count", 10, t.u32(l.streak_count));
    return false;
  });
}

bool read_day_totals(JsonTextReader& t, DayTotals& d) {
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    VANTREL_JSON_TEXT_FIELD("armed_seconds", 0, t.u64(d.armed_seconds));
    VANTREL_JSON_TEXT_FIELD("block_count", 1, t.u32(d.block_count));
    VANTREL_JSON_TEXT_FIELD("blocking_seconds", 2, t.u64(d.blocking_seconds));
    VANTREL_JSON_TEXT_FIELD("profile_id", 3, t.string(d.profile_id));
    VANTREL_JSON_TEXT_FIELD("profile_name", 4, t.string(d.profile_name));
    return false;
  });
  return read && seen.has(3);
}

}  // namespace

std::optional<Persisted> persisted_from_text(std::string_view text) {
  JsonTextReader t(text, vantrel_runtime::kDefaultMaxDepth);
  Persisted p;
  JsonTextSeen seen;
  const bool read = t.object([&](std::string_view k) {
    if (k == "days") {
      return seen.first(0) && t.map([&](const std::string& date) {
        std::vector<DayTotals> list;
        const bool day = t.array([&] { return read_day_totals(t, list.emplace_back()); });
        return day && p.days.emplace(date, std::move(list)).second;
      });
    }
    if (k == "lifetime") {
      return seen.first(1) && t.map([&](const std::string& id) {
        Lifetime l;
        return read_lifetime(t, l) && p.lifetime.emplace(id, std::move(l)).second;
      });
    }
    if (k == "live") {
      return seen.first(2) && t.map([&](const std::string& id) {
        Live l;
        return read_live(t, l) && p.live.emplace(id, std::move(l)).second;
      });
    }
    if (k == "runs") return seen.first(3) && t.array([&] { return read_run(t, p.runs.emplace_back()); });
    if (k == "schema_version") {
      // This version, or the first one (no step but the version's stamp lies between them).
      std::uint64_t version = 0;
      return seen.first(4) && t.u64(version) && version <= 1;
    }
    return false;
  });
  if (!read || !t.at_end()) return std::nullopt;
  return p;
}

}  // namespace vantrel_daemon_backend::profile_activity
