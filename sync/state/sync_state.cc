#include "sync/state/sync_state.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "shared/daemon_shared/migration.h"
#include "shared/runtime/unicode.h"

namespace vantrel_sync::state {

namespace {

using vantrel_runtime::Json;
using vantrel_runtime::ObjectReader;
using vantrel_runtime::Result;
namespace migration = vantrel_daemon_shared::migration;

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < chars && pos < text.size(); ++n) vantrel_runtime::decode_utf8_at(text, pos);
  return std::string(text.substr(0, pos));
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto t = vantrel_runtime::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// ---- Writing

Json meta_json(const RemoteProfileMeta& m) {
  Json j = Json::object();
  j["server_revision"] = m.server_revision;
  if (m.payload_hash) j["payload_hash"] = *m.payload_hash;
  return j;
}

Json base_json(const SyncedBase& b) {
  return Json{{"payload", b.payload}, {"revision", b.revision}};
}

Json landed_json(const LandedAs& l) {
  Json j = Json::object();
  if (l.is_delete) {
    j["op"] = "delete";
    return j;
  }
  j["op"] = "upsert";
  if (l.payload_hash) j["payload_hash"] = *l.payload_hash;
  if (l.base_payload) j["base_payload"] = *l.base_payload;
  return j;
}

Json write_json(const UnansweredWrite& w) {
  return Json{
      {"landed_as", landed_json(w.landed_as)}, {"sent_digest", w.sent_digest}, {"write_id", w.write_id}};
}

template <class V, class F>
Json map_json(const RowMap<V>& map, F&& value) {
  Json j = Json::object();
  for (const auto& [k, v] : map) j[k] = value(v);
  return j;
}

// ---- Reading

template <class T, class F>
Result<RowMap<T>> read_map(const Json& value, F&& read) {
  if (!value.is_object()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(value, "a map"));
  RowMap<T> out;
  out.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto r = read(it.value());
    if (!r) return std::unexpected(std::move(r).error());
    out.emplace(it.key(), std::move(*r));
  }
  return out;
}

Result<RemoteProfileMeta> read_meta(const Json& value) {
  ObjectReader r(value, "struct RemoteProfileMeta");
  RemoteProfileMeta m;
  m.server_revision = r.required<std::uint64_t>("server_revision");
  m.payload_hash = r.maybe<std::string>("payload_hash");
  return r.finish(std::move(m));
}

Result<SyncedBase> read_base(const Json& value) {
  ObjectReader r(value, "struct SyncedBase");
  SyncedBase b;
  b.revision = r.required<std::uint64_t>("revision");
  b.payload = r.required<std::string>("payload");
  return r.finish(std::move(b));
}

Result<ServedBreak> read_break(const Json& value) {
  ObjectReader r(value, "struct ServedBreak");
  ServedBreak b;
  b.claimed_until_unix = r.required<std::uint64_t>("claimed_until_unix");
  b.served_until_unix = r.required<std::uint64_t>("served_until_unix");
  return r.finish(b);
}

Result<LandedAs> read_landed(const Json& value) {
  ObjectReader r(value, "internally tagged enum LandedAs");
  const std::size_t op = r.required_variant("op", {"upsert", "delete"});
  LandedAs l;
  if (!r.ok()) return r.finish(l);
  if (op == 1) return LandedAs::deleted();
  l.payload_hash = r.maybe<std::string>("payload_hash");
  l.base_payload = r.maybe<std::string>("base_payload");
  return r.finish(std::move(l));
}

Result<UnansweredWrite> read_write(const Json& value) {
  ObjectReader r(value, "struct UnansweredWrite");
  UnansweredWrite w;
  w.write_id = r.required<std::string>("write_id");
  w.sent_digest = r.required<std::string>("sent_digest");
  w.landed_as = r.required_with("landed_as", read_landed);
  return r.finish(std::move(w));
}

Result<std::vector<UnansweredWrite>> read_writes(const Json& value) {
  return vantrel_runtime::read_list_of<UnansweredWrite>(value, read_write);
}

Result<OwnerUnknown> read_owner_unknown(const Json& value) {
  ObjectReader r(value, "struct OwnerUnknown");
  OwnerUnknown o;
  o.legible_subject = r.maybe<std::string>("legible_subject");
  return r.finish(std::move(o));
}

template <class T, class F>
RowMap<T> map_field(ObjectReader& r, std::string_view key, F&& read) {
  return r.with_default_with(
      key, [&](const Json& v) { return read_map<T>(v, read); }, RowMap<T>{});
}

const migration::Step kSteps[] = {migration::object_v0_to_v1};

}  // namespace

void SyncState::reset_pull_checkpoint() {
  last_pull_head_revision = 0;
  remote.clear();
  remote_block_lists.clear();
  conflict_rebase.clear();
  conflict_rebase_block_lists.clear();
  profiles_pushed_back.clear();
  unreadable_profiles.clear();
  unreadable_block_lists.clear();
  unreadable_named_by.reset();
  profile_bases.clear();
  block_list_bases.clear();
  unanswered_profile_writes.clear();
  unanswered_block_list_writes.clear();
  server_history_id.reset();
}

void SyncState::reset_for_account_switch(std::optional<std::string> subject,
                                         std::optional<std::string> vault_scope) {
  reset_pull_checkpoint();
  last_sync_uri.reset();
  last_sync_subject = std::move(subject);
  vault_account_scope = std::move(vault_scope);
  catalog_wipe_pending = true;
  catalog_owner_unknown.reset();
}

IdentitySources IdentitySources::process() {
  IdentitySources s;
  s.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  s.host_name = []() -> std::optional<std::string> {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    return std::string(buf.data());
  };
  return s;
}

std::optional<std::string> cloud_device_id_if_known(const SyncState& state, const IdentitySources& sources) {
  if (sources.getenv) {
    if (auto env = trimmed_non_empty(sources.getenv("VANTREL_DEVICE_ID"))) return env;
  }
  if (state.cloud_device_id && !state.cloud_device_id->empty()) return state.cloud_device_id;
  return std::nullopt;
}

std::string resolved_cloud_device_id(SyncState& state, const IdentitySources& sources,
                                     vantrel_runtime::RandomSource& random) {
  if (auto known = cloud_device_id_if_known(state, sources)) return *known;
  std::string id =
      sources.in_use && !sources.in_use->empty() ? *sources.in_use : vantrel_runtime::random_uuid_v4(random);
  state.cloud_device_id = id;
  return id;
}

void set_cloud_device_display_name(SyncState& state, std::string_view name) {
  const auto t = vantrel_runtime::trim_white_space(name);
  if (t.empty()) {
    state.cloud_device_name.reset();
    return;
  }
  state.cloud_device_name = first_chars(t, kMaxDeviceNameChars);
}

std::string resolved_cloud_device_display_name(const SyncState& state, const IdentitySources& sources) {
  std::optional<std::string> candidates[3];
  if (sources.getenv) candidates[0] = sources.getenv("VANTREL_DEVICE_NAME");
  candidates[1] = state.cloud_device_name;
  if (sources.host_name) {
    auto host = sources.host_name();
    if (host && vantrel_runtime::is_valid_utf8(*host)) candidates[2] = std::move(host);
  }
  for (const auto& c : candidates) {
    if (auto t = trimmed_non_empty(c)) return first_chars(*t, kMaxDeviceNameChars);
  }
  return std::string(kFallbackDeviceName);
}

namespace {

// The tree of `s`; the base maps, when `bases` is false, as null placeholders that keep their places.
Json state_json(const SyncState& s, bool bases) {
  Json j = Json::object();
  j["last_pull_head_revision"] = s.last_pull_head_revision;
  j["remote"] = map_json(s.remote, meta_json);
  j["remote_block_lists"] = map_json(s.remote_block_lists, meta_json);
  if (s.cloud_device_id) j["cloud_device_id"] = *s.cloud_device_id;
  if (s.cloud_device_name) j["cloud_device_name"] = *s.cloud_device_name;
  if (s.last_sync_uri) j["last_sync_uri"] = *s.last_sync_uri;
  if (s.last_sync_subject) j["last_sync_subject"] = *s.last_sync_subject;
  if (s.vault_account_scope) j["vault_account_scope"] = *s.vault_account_scope;
  auto number = [](std::uint64_t v) { return Json(v); };
  if (!s.conflict_rebase.empty()) j["conflict_rebase"] = map_json(s.conflict_rebase, number);
  if (!s.conflict_rebase_block_lists.empty())
    j["conflict_rebase_block_lists"] = map_json(s.conflict_rebase_block_lists, number);
  if (!s.profiles_pushed_back.empty()) j["profiles_pushed_back"] = map_json(s.profiles_pushed_back, number);
  if (!s.profile_bases.empty()) j["profile_bases"] = bases ? map_json(s.profile_bases, base_json) : Json();
  if (!s.block_list_bases.empty())
    j["block_list_bases"] = bases ? map_json(s.block_list_bases, base_json) : Json();
  if (!s.served_breaks.empty())
    j["served_breaks"] = map_json(s.served_breaks, [](const ServedBreak& b) {
      return Json{{"claimed_until_unix", b.claimed_until_unix}, {"served_until_unix", b.served_until_unix}};
    });
  if (s.catalog_wipe_pending) j["catalog_wipe_pending"] = true;
  if (s.catalog_owner_unknown) {
    Json o = Json::object();
    if (s.catalog_owner_unknown->legible_subject)
      o["legible_subject"] = *s.catalog_owner_unknown->legible_subject;
    j["catalog_owner_unknown"] = std::move(o);
  }
  auto writes = [](const std::vector<UnansweredWrite>& list) {
    Json a = Json::array();
    for (const auto& w : list) a.push_back(write_json(w));
    return a;
  };
  if (!s.unanswered_profile_writes.empty())
    j["unanswered_profile_writes"] = map_json(s.unanswered_profile_writes, writes);
  if (!s.unanswered_block_list_writes.empty())
    j["unanswered_block_list_writes"] = map_json(s.unanswered_block_list_writes, writes);
  if (s.server_history_id) j["server_history_id"] = *s.server_history_id;
  if (!s.unreadable_profiles.empty()) j["unreadable_profiles"] = map_json(s.unreadable_profiles, number);
  if (!s.unreadable_block_lists.empty())
    j["unreadable_block_lists"] = map_json(s.unreadable_block_lists, number);
  if (s.unreadable_named_by) j["unreadable_named_by"] = *s.unreadable_named_by;
  return migration::stamp_object_version(std::move(j), kSchemaVersion);
}

// A base map as dump_json lays it out one level below the top, entry by entry in key order, so that
// only one payload's text is made at a time.
void render_bases(const RowMap<SyncedBase>& bases, const TextSink& sink) {
  std::vector<const RowMap<SyncedBase>::value_type*> sorted;
  sorted.reserve(bases.size());
  for (const auto& entry : bases) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  sink("{");
  bool first = true;
  for (const auto* entry : sorted) {
    sink(first ? "\n    " : ",\n    ");
    first = false;
    sink(vantrel_runtime::dump_json(Json(entry->first), -1));
    sink(": {\n      \"payload\": ");
    sink(vantrel_runtime::dump_json(Json(entry->second.payload), -1));
    sink(",\n      \"revision\": ");
    sink(std::to_string(entry->second.revision));
    sink("\n    }");
  }
  sink("\n  }");
}

}  // namespace

Json to_json(const SyncState& s) {
  return state_json(s, true);
}

void render_to(const SyncState& state, const TextSink& sink) {
  const Json head = state_json(state, false);
  sink("{");
  bool first = true;
  for (auto it = head.begin(); it != head.end(); ++it) {
    sink(first ? "\n  " : ",\n  ");
    first = false;
    sink(vantrel_runtime::dump_json(Json(it.key()), -1));
    sink(": ");
    if (it.key() == "profile_bases" && it.value().is_null()) {
      render_bases(state.profile_bases, sink);
    } else if (it.key() == "block_list_bases" && it.value().is_null()) {
      render_bases(state.block_list_bases, sink);
    } else {
      // One level down: every line after the first indented once more.
      const std::string text = vantrel_runtime::dump_json(it.value(), 2);
      std::size_t from = 0;
      for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        sink(std::string_view(text).substr(from, nl + 1 - from));
        sink("  ");
        from = nl + 1;
      }
      sink(std::string_view(text).substr(from));
    }
  }
  sink(first ? "}" : "\n}");
}

std::string render(const SyncState& state) {
  std::string out;
  render_to(state, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

Result<RowMap<ServedBreak>> served_breaks_from_json(const Json& value) {
  return read_map<ServedBreak>(value, read_break);
}

Result<SyncState> from_json(const Json& value) {
  ObjectReader r(value, "struct SyncState");
  SyncState s;
  s.last_pull_head_revision = r.required<std::uint64_t>("last_pull_head_revision");
  s.remote = map_field<RemoteProfileMeta>(r, "remote", read_meta);
  s.remote_block_lists = map_field<RemoteProfileMeta>(r, "remote_block_lists", read_meta);
  s.cloud_device_id = r.maybe<std::string>("cloud_device_id");
  s.cloud_device_name = r.maybe<std::string>("cloud_device_name");
  s.last_sync_uri = r.maybe<std::string>("last_sync_uri");
  s.last_sync_subject = r.maybe<std::string>("last_sync_subject");
  s.vault_account_scope = r.maybe<std::string>("vault_account_scope");
  auto number = [](const Json& v) { return vantrel_runtime::read_json<std::uint64_t>(v); };
  s.conflict_rebase = map_field<std::uint64_t>(r, "conflict_rebase", number);
  s.conflict_rebase_block_lists = map_field<std::uint64_t>(r, "conflict_rebase_block_lists", number);
  s.profiles_pushed_back = map_field<std::uint64_t>(r, "profiles_pushed_back", number);
  s.profile_bases = map_field<SyncedBase>(r, "profile_bases", read_base);
  s.block_list_bases = map_field<SyncedBase>(r, "block_list_bases", read_base);
  s.served_breaks = map_field<ServedBreak>(r, "served_breaks", read_break);
  s.catalog_wipe_pending = r.with_default<bool>("catalog_wipe_pending", false);
  s.catalog_owner_unknown = r.maybe_with("catalog_owner_unknown", read_owner_unknown);
  s.unanswered_profile_writes =
      map_field<std::vector<UnansweredWrite>>(r, "unanswered_profile_writes", read_writes);
  s.unanswered_block_list_writes =
      map_field<std::vector<UnansweredWrite>>(r, "unanswered_block_list_writes", read_writes);
  s.server_history_id = r.maybe<std::string>("server_history_id");
  s.unreadable_profiles = map_field<std::uint64_t>(r, "unreadable_profiles", number);
  s.unreadable_block_lists = map_field<std::uint64_t>(r, "unreadable_block_lists", number);
  s.unreadable_named_by = r.maybe<std::uint32_t>("unreadable_named_by");
  return r.finish(std::move(s));
}

namespace {

// The merge bases' payload texts, moved out of a parsed tree (each left an empty string, so that the
// tree reads as before), by base map and id.
struct TakenPayloads {
  std::vector<std::pair<std::string, std::string>> profiles, block_lists;
};

void take_payloads(Json& doc, const char* key, std::vector<std::pair<std::string, std::string>>& into) {
  if (!doc.is_object()) return;
  auto map = doc.find(key);
  if (map == doc.end() || !map->is_object()) return;
  for (auto it = map->begin(); it != map->end(); ++it) {
    if (!it.value().is_object()) continue;
    auto payload = it.value().find("payload");
    if (payload == it.value().end() || !payload->is_string()) continue;
    into.emplace_back(it.key(), std::move(payload->get_ref<std::string&>()));
  }
}

void put_payloads(std::vector<std::pair<std::string, std::string>>& taken, RowMap<SyncedBase>& bases) {
  for (auto& [id, payload] : taken)
    if (auto base = bases.find(id); base != bases.end()) base->second.payload = std::move(payload);
}

}  // namespace

Result<SyncState> parse(std::string_view bytes) {
  return parse_releasing(std::string(bytes));
}

Result<SyncState> parse_releasing(std::string bytes) {
  if (!vantrel_runtime::is_valid_utf8(bytes))
    return vantrel_runtime::fail("stream did not contain valid UTF-8");
  auto doc = migration::load_migrated(bytes, kSteps);
  if (!doc) return vantrel_runtime::fail(doc.error().message());
  std::string().swap(bytes);
  // The bases are most of a checkpoint's bytes: their texts move from the tree into the state instead
  // of being copied, and the tree is read as it was (an empty text where each one was).
  TakenPayloads taken;
  take_payloads(*doc, "profile_bases", taken.profiles);
  take_payloads(*doc, "block_list_bases", taken.block_lists);
  auto state = from_json(*doc);
  doc->clear();
  if (!state) return state;
  put_payloads(taken.profiles, state->profile_bases);
  put_payloads(taken.block_lists, state->block_list_bases);
  return state;
}

}  // namespace vantrel_sync::state
