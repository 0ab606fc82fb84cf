// The activity history's document (the file of ProfileActivityLog): read through the strict tree
// reader, and written with the texts of the entries that did not change kept from the last save.
#include <algorithm>

#include "daemon/backend/activity/profile_activity.h"
#include "daemon/backend/activity/profile_activity_text.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::profile_activity {
namespace {

using Json = nlohmann::json;
namespace migration = vantrel_daemon_shared::migration;
using vantrel_runtime::ObjectReader;
using vantrel_runtime::read_list_of;
using vantrel_runtime::read_map_of;

vantrel_runtime::Result<ProfileState> read_state(const Json& v) {
  static constexpr std::string_view kWords[] = {"off", "armed", "blocking"};
  static constexpr ProfileState kStates[] = {ProfileState::Off, ProfileState::Armed, ProfileState::Blocking};
  return kStates[VANTREL_TRY(vantrel_runtime::read_variant(v, kWords, "a string"))];
}

// ---- JSON ----

Json opt_u64(const std::optional<std::uint64_t>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json run_json(const Run& r) {
  return Json{{"end_unix_ms", opt_u64(r.end_unix_ms)},
              {"profile_id", r.profile_id},
              {"profile_name", r.profile_name},
              {"start_unix_ms", r.start_unix_ms},
              {"state", std::string(state_text(r.state))}};
}

std::string run_text(const Run& r) {
  return vantrel_runtime::dump_json(run_json(r));
}

vantrel_runtime::Result<Run> read_run(const Json& v) {
  ObjectReader r(v, "struct Run");
  Run run;
  run.end_unix_ms = r.maybe<std::uint64_t>("end_unix_ms");
  run.profile_id = r.required<std::string>("profile_id");
  run.profile_name = r.required<std::string>("profile_name");
  run.start_unix_ms = r.required<std::uint64_t>("start_unix_ms");
  run.state = r.required_with("state", read_state);
  return r.finish(std::move(run));
}

vantrel_runtime::Result<Live> read_live(const Json& v) {
  ObjectReader r(v, "struct Live");
  Live l;
  l.accrued_to_unix_ms = r.required<std::uint64_t>("accrued_to_unix_ms");
  l.name = r.required<std::string>("name");
  l.run_since_unix_ms = r.required<std::uint64_t>("run_since_unix_ms");
  l.state = r.required_with("state", read_state);
  l.streak_since_unix_ms = r.maybe<std::uint64_t>("streak_since_unix_ms");
  return r.finish(std::move(l));
}

vantrel_runtime::Result<Lifetime> read_lifetime(const Json& v) {
  ObjectReader r(v, "struct Lifetime");
  Lifetime l;
  l.armed_seconds = r.with_default<std::uint64_t>("armed_seconds", 0);
  l.block_count = r.with_default<std::uint32_t>("block_count", 0);
  l.blocking_seconds = r.with_default<std::uint64_t>("blocking_seconds", 0);
  l.day_streak = r.with_default<std::uint32_t>("day_streak", 0);
  l.first_seen_unix_ms = r.with_default<std::uint64_t>("first_seen_unix_ms", 0);
  l.last_on_date = r.maybe<std::string>("last_on_date");
  l.last_on_unix_ms = r.with_default<std::uint64_t>("last_on_unix_ms", 0);
  l.longest_day_streak = r.with_default<std::uint32_t>("longest_day_streak", 0);
  l.longest_streak_ms = r.with_default<std::uint64_t>("longest_streak_ms", 0);
  l.name = r.with_default<std::string>("name", "");
  l.streak_count = r.with_default<std::uint32_t>("streak_count", 0);
  return r.finish(std::move(l));
}

vantrel_runtime::Result<DayTotals> read_day_totals(const Json& v) {
  ObjectReader r(v, "struct DayTotals");
  DayTotals t;
  t.armed_seconds = r.with_default<std::uint64_t>("armed_seconds", 0);
  t.block_count = r.with_default<std::uint32_t>("block_count", 0);
  t.blocking_seconds = r.with_default<std::uint64_t>("blocking_seconds", 0);
  t.profile_id = r.required<std::string>("profile_id");
  t.profile_name = r.with_default<std::string>("profile_name", "");
  return r.finish(std::move(t));
}

vantrel_runtime::Result<Persisted> read_persisted(const Json& v) {
  ObjectReader r(v, "struct Persisted");
  Persisted p;
  p.days = r.with_default_with(
      "days",
      [](const Json& d) {
        return read_map_of<std::vector<DayTotals>>(
            d, [](const Json& l) { return read_list_of<DayTotals>(l, read_day_totals); });
      },
      std::map<std::string, std::vector<DayTotals>>{});
  p.lifetime = r.with_default_with(
      "lifetime", [](const Json& d) { return read_map_of<Lifetime>(d, read_lifetime); },
      std::map<std::string, Lifetime>{});
  p.live = r.with_default_with(
      "live", [](const Json& d) { return read_map_of<Live>(d, read_live); }, std::map<std::string, Live>{});
  p.runs = r.with_default_with(
      "runs", [](const Json& d) { return read_list_of<Run>(d, read_run); }, std::vector<Run>{});
  return r.finish(std::move(p));
}

}  // namespace

std::optional<Persisted> ProfileActivityLog::decode(std::string_view text) {
  if (auto direct = persisted_from_text(text)) return direct;
  return decode_through_tree(text);
}

std::optional<Persisted> ProfileActivityLog::decode_through_tree(std::string_view text) {
  static const migration::Step steps[] = {migration::object_v0_to_v1};
  auto loaded = migration::load_versioned<Persisted>(text, steps, [](const Json& j) {
    auto p = read_persisted(j);
    if (!p) throw std::runtime_error(p.error().message);
    return std::move(*p);
  });
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

namespace {

Json lifetime_json(const Lifetime& l) {
  return Json{{"armed_seconds", l.armed_seconds},
              {"block_count", l.block_count},
              {"blocking_seconds", l.blocking_seconds},
              {"day_streak", l.day_streak},
              {"first_seen_unix_ms", l.first_seen_unix_ms},
              {"last_on_date", l.last_on_date ? Json(*l.last_on_date) : Json(nullptr)},
              {"last_on_unix_ms", l.last_on_unix_ms},
              {"longest_day_streak", l.longest_day_streak},
              {"longest_streak_ms", l.longest_streak_ms},
              {"name", l.name},
              {"streak_count", l.streak_count}};
}

std::string lifetime_text(const Lifetime& l) {
  return vantrel_runtime::dump_json(lifetime_json(l));
}

Json live_json(const Live& l) {
  return Json{{"accrued_to_unix_ms", l.accrued_to_unix_ms},
              {"name", l.name},
              {"run_since_unix_ms", l.run_since_unix_ms},
              {"state", std::string(state_text(l.state))},
              {"streak_since_unix_ms", opt_u64(l.streak_since_unix_ms)}};
}

std::string live_text(const Live& l) {
  return vantrel_runtime::dump_json(live_json(l));
}

// A live entry's kept `"id":{...}` text made that of `now` when only its accrual moved since `old`
// (every compilation moves it for every profile): the figure is the object's first member, and the
// escaped id before it holds no bare quote, so the member's key is found as it stands.
bool patch_accrual(const Live& old, const Live& now, std::string& text) {
  Live moved = old;
  moved.accrued_to_unix_ms = now.accrued_to_unix_ms;
  if (!(moved == now)) return false;
  constexpr std::string_view kKey = "{\"accrued_to_unix_ms\":";
  const std::size_t at = text.find(kKey);
  if (at == std::string::npos) return false;
  const std::size_t from = at + kKey.size();
  const std::size_t to = text.find(',', from);
  if (to == std::string::npos) return false;
  text.replace(from, to - from, std::to_string(now.accrued_to_unix_ms));
  return true;
}

// A lifetime's kept text made that of `now` when only its last-on instant moved since `old` (every
// compilation moves it for every profile that is on). The members before it are numbers and the
// last-on date, a string as escaped as the id before them, so the key is found as it stands.
bool patch_last_on(const Lifetime& old, const Lifetime& now, std::string& text) {
  Lifetime moved = old;
  moved.last_on_unix_ms = now.last_on_unix_ms;
  if (!(moved == now)) return false;
  constexpr std::string_view kKey = ",\"last_on_unix_ms\":";
  const std::size_t at = text.find(kKey);
  if (at == std::string::npos) return false;
  const std::size_t from = at + kKey.size();
  const std::size_t to = text.find(',', from);
  if (to == std::string::npos) return false;
  text.replace(from, to - from, std::to_string(now.last_on_unix_ms));
  return true;
}

std::string key_text(const std::string& id) {
  return vantrel_runtime::dump_json(Json(id)) + ':';
}

// A day's totals as an element of its date's array, written directly (the same bytes as the object
// dumped whole: its members in key order, numbers in decimal).
std::string day_text(const DayTotals& t) {
  std::string s = "{\"armed_seconds\":";
  s += std::to_string(t.armed_seconds);
  s += ",\"block_count\":";
  s += std::to_string(t.block_count);
  s += ",\"blocking_seconds\":";
  s += std::to_string(t.blocking_seconds);
  s += ",\"profile_id\":";
  s += vantrel_runtime::dump_json(Json(t.profile_id));
  s += ",\"profile_name\":";
  s += vantrel_runtime::dump_json(Json(t.profile_name));
  s += '}';
  return s;
}

constexpr std::string_view kComma = ",";

// Appends the view of a kept text to `pieces`, or, while that text is still to be rendered (a rendered
// text is never empty), a place for it.
void push_piece(RenderedTexts& texts, const std::string& text) {
  if (text.empty()) texts.pending_pieces.emplace_back(texts.pieces.size(), &text);
  texts.pieces.push_back(text);
}

// `kept` made to hold exactly `items`, in one walk of both: an entry alike keeps its text, a changed
// one is patched (`patch`) or left to render, a new one left to render; the texts are appended to
// `texts.pieces` in the map's order, comma-separated.
template <class T, class Patch>
void refresh_members(const std::map<std::string, T>& items, KeptTexts<T>& kept, PendingText::Kind kind,
                     Patch&& patch, RenderedTexts& texts) {
  auto k = kept.begin();
  bool first = true;
  for (const auto& [id, value] : items) {
    while (k != kept.end() && k->first < id) k = kept.erase(k);
    bool stale = false;
    if (k == kept.end() || k->first != id) {
      k = kept.emplace_hint(k, id, std::pair<T, std::string>{value, std::string()});
      stale = true;
    } else if (!(k->second.first == value)) {
      stale = !patch(k->second.first, value, k->second.second);
      k->second.first = value;
    }
    if (stale) {
      k->second.second.clear();
      texts.pending.push_back({kind, &k->first, &k->second.first, &k->second.second});
    }
    if (!first) texts.pieces.push_back(kComma);
    first = false;
    push_piece(texts, k->second.second);
    ++k;
  }
  kept.erase(k, kept.end());
}

}  // namespace

void ProfileActivityLog::refresh_texts(const Inner& in, RenderedTexts& texts) {
  // The document is compact JSON with its members in key order: "days", "lifetime", "live", "runs",
  // then the version stamp.
  static const std::string tail =
      "]," + vantrel_runtime::dump_json(migration::stamp_object_version(Json::object(), 1)).substr(1);
  auto& pieces = texts.pieces;
  pieces.clear();
  texts.pending.clear();
  texts.pending_pieces.clear();
  pieces.push_back("{\"days\":{");
  auto no_patch = [](const auto&, const auto&, std::string&) { return false; };
  auto d = texts.days.begin();
  bool first = true;
  for (const auto& [date, totals] : in.days) {  // each date's totals by profile id, the array's order
    while (d != texts.days.end() && d->first < date) d = texts.days.erase(d);
    if (d == texts.days.end() || d->first != date)
      d = texts.days.emplace_hint(d, date, DayTexts{key_text(date) + '[', {}});
    if (!first) pieces.push_back(kComma);
    first = false;
    pieces.push_back(d->second.key);
    refresh_members(totals, d->second.totals, PendingText::Kind::Day, no_patch, texts);
    pieces.push_back("]");
    ++d;
  }
  texts.days.erase(d, texts.days.end());
  pieces.push_back("},\"lifetime\":{");
  refresh_members(in.lifetime, texts.lifetime, PendingText::Kind::Lifetime, patch_last_on, texts);
  pieces.push_back("},\"live\":{");
  refresh_members(in.live, texts.live, PendingText::Kind::Live, patch_accrual, texts);
  pieces.push_back("},\"runs\":[");
  RunTexts next;
  next.reserve(in.runs.size());
  first = true;
  for (const auto& r : in.runs) {
    if (!first) pieces.push_back(kComma);
    first = false;
    if (auto it = next.find(r); it != next.end()) {
      push_piece(texts, it->second);
    } else if (auto node = texts.runs.extract(r)) {
      push_piece(texts, next.insert(std::move(node)).position->second);
    } else {
      auto& [run, text] = *next.emplace(r, std::string()).first;
      texts.pending.push_back({PendingText::Kind::Run, nullptr, &run, &text});
      push_piece(texts, text);
    }
  }
  texts.runs = std::move(next);  // the nodes move, their texts stay where the pieces see them
  pieces.push_back(tail);
}

void ProfileActivityLog::render_pending(RenderedTexts& texts) {
  for (const PendingText& p : texts.pending) {
    switch (p.kind) {
      case PendingText::Kind::Day:
        *p.text = day_text(*static_cast<const DayTotals*>(p.value));
        break;
      case PendingText::Kind::Lifetime:
        *p.text = key_text(*p.id) + lifetime_text(*static_cast<const Lifetime*>(p.value));
        break;
      case PendingText::Kind::Live:
        *p.text = key_text(*p.id) + live_text(*static_cast<const Live*>(p.value));
        break;
      case PendingText::Kind::Run:
        *p.text = run_text(*static_cast<const Run*>(p.value));
        break;
    }
  }
  for (const auto& [at, text] : texts.pending_pieces) texts.pieces[at] = *text;
  texts.pending.clear();
  texts.pending_pieces.clear();
}

std::string ProfileActivityLog::render(const Inner& in, RenderedTexts& texts) {
  refresh_texts(in, texts);
  render_pending(texts);
  std::size_t size = 0;
  for (std::string_view piece : texts.pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string_view piece : texts.pieces) out += piece;
  return out;
}

std::string ProfileActivityLog::render(const Persisted& p) {
  Json days = Json::object();
  for (const auto& [date, list] : p.days) {
    Json arr = Json::array();
    auto sorted = list;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DayTotals& a, const DayTotals& b) { return a.profile_id < b.profile_id; });
    for (const auto& t : sorted)
      arr.push_back(Json{{"armed_seconds", t.armed_seconds},
                         {"block_count", t.block_count},
                         {"blocking_seconds", t.blocking_seconds},
                         {"profile_id", t.profile_id},
                         {"profile_name", t.profile_name}});
    days[date] = std::move(arr);
  }
  Json lifetime = Json::object();
  for (const auto& [id, l] : p.lifetime) lifetime[id] = lifetime_json(l);
  Json live = Json::object();
  for (const auto& [id, l] : p.live) live[id] = live_json(l);
  Json runs = Json::array();
  for (const auto& r : p.runs) runs.push_back(run_json(r));
  Json doc{{"days", std::move(days)},
           {"lifetime", std::move(lifetime)},
           {"live", std::move(live)},
           {"runs", std::move(runs)}};
  return vantrel_runtime::dump_json(migration::stamp_object_version(std::move(doc), 1));
}

}  // namespace vantrel_daemon_backend::profile_activity
