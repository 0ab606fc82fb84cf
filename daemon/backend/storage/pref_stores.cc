#include "daemon/backend/storage/pref_stores.h"

#include <algorithm>
#include <mutex>

#include "daemon/backend/storage/catalog_store.h"
#include "daemon/backend/storage/lockdown_store.h"
#include "daemon/backend/storage/resource_manager.h"
#include "daemon/backend/storage/store_files.h"
#include "daemon/backend/storage/store_migrations.h"
#include "shared/daemon_shared/migration.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::storage {
namespace {

namespace fs = std::filesystem;
namespace migration = vantrel_daemon_shared::migration;
using vantrel_runtime::ObjectReader;
using vantrel_types::logging::Span;

constexpr std::string_view kTarget = "vantrel_daemon_backend::storage";

std::span<const MigrationStep> v1_steps() {
  static const MigrationStep steps[] = {migration::object_v0_to_v1};
  return steps;
}

template <class T, class Decode>
vantrel_runtime::Result<T> decode_versioned(std::string_view text, std::span<const MigrationStep> steps,
                                            Decode&& decode) {
  auto loaded = migration::load_versioned<T>(text, steps, [&](const Json& j) -> T {
    auto r = decode(j);
    if (!r) throw std::runtime_error(r.error().message);
    return std::move(*r);
  });
  if (!loaded) return vantrel_runtime::fail(loaded.error().message());
  return std::move(*loaded);
}

vantrel_runtime::Result<std::set<std::string>> read_id_set(const Json& v) {
  auto list = VANTREL_TRY(vantrel_runtime::read_json<std::vector<std::string>>(v));
  return std::set<std::string>(list.begin(), list.end());
}

vantrel_runtime::Result<LocalDirtyState> read_local_dirty(const Json& v) {
  ObjectReader r(v, "struct LocalDirtyState");
  LocalDirtyState s;
  s.block_lists = r.with_default_with("block_lists", read_id_set, {});
  s.profiles = r.with_default_with("profiles", read_id_set, {});
  return r.finish(std::move(s));
}

vantrel_runtime::Result<CapturedNetwork> read_captured_network(const Json& v) {
  ObjectReader r(v, "struct CapturedNetwork");
  CapturedNetwork n;
  n.nickname = r.with_default<std::string>("nickname", "");
  n.last_seen_unix = r.with_default<std::int64_t>("last_seen_unix", 0);
  n.bssid_hashes = r.with_default<std::vector<std::string>>("bssid_hashes", {});
  return r.finish(std::move(n));
}

vantrel_runtime::Result<CapturedNetworkStore> read_captured_store(const Json& v) {
  ObjectReader r(v, "struct CapturedNetworkStore");
  CapturedNetworkStore s;
  s.networks = r.with_default_with(
      "networks",
      [](const Json& a) -> vantrel_runtime::Result<std::vector<CapturedNetwork>> {
        if (!a.is_array()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(a, "a sequence"));
        std::vector<CapturedNetwork> out;
        for (const Json& e : a) {
          auto n = VANTREL_TRY(read_captured_network(e));
          out.push_back(std::move(n));
        }
        return out;
      },
      std::vector<CapturedNetwork>{});
  return r.finish(std::move(s));
}

vantrel_runtime::Result<DnsBackup> read_dns_backup(const Json& v) {
  ObjectReader r(v, "struct DnsBackup");
  DnsBackup b;
  b.services = r.required<std::map<std::string, std::vector<std::string>>>("services");
  return r.finish(std::move(b));
}

vantrel_runtime::Result<ControlDnsState> read_control_dns(const Json& v) {
  ObjectReader r(v, "struct ControlDnsState");
  ControlDnsState s;
  s.enabled = r.required<bool>("enabled");
  s.backup = r.with_default_with("backup", read_dns_backup, DnsBackup{});
  return r.finish(std::move(s));
}

vantrel_runtime::Result<vantrel_core::password_tries::PasswordTries> read_tries(const Json& v) {
  ObjectReader r(v, "struct PasswordTries");
  vantrel_core::password_tries::PasswordTries t;
  t.failures = r.required<std::uint32_t>("failures");
  t.last_failure_unix = r.required<std::uint64_t>("last_failure_unix");
  return r.finish(std::move(t));
}

vantrel_runtime::Result<PasswordTriesMap> read_password_tries(const Json& v) {
  ObjectReader r(v, "struct PasswordTriesStore");
  auto profiles = r.with_default_with(
      "profiles",
      [](const Json& o) -> vantrel_runtime::Result<PasswordTriesMap> {
        if (!o.is_object()) return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(o, "a map"));
        PasswordTriesMap out;
        for (const auto& [id, entry] : o.items()) out[id] = VANTREL_TRY(read_tries(entry));
        return out;
      },
      PasswordTriesMap{});
  return r.finish(std::move(profiles));
}

// Renders the captured list with its keys in declaration order (not sorted).
std::string render_captured(const CapturedNetworkStore& store) {
  nlohmann::ordered_json networks = nlohmann::ordered_json::array();
  for (const auto& n : store.networks) {
    nlohmann::ordered_json o;
    o["nickname"] = n.nickname;
    o["last_seen_unix"] = n.last_seen_unix;
    o["bssid_hashes"] = n.bssid_hashes;
    networks.push_back(std::move(o));
  }
  nlohmann::ordered_json doc;
  doc["networks"] = std::move(networks);
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool shares_hash(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  return false;
}

std::mutex& capture_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// ---- Shared ----

void keep_unreadable_store(const fs::path& path, std::string_view store, std::string_view error) {
  auto copy = keep_unreadable_copy(path, unix_ms_now());
  if (copy) {
    VLOG_ERROR(kTarget, "fail-closed: " + std::string(store) + " (" + path.string() +
                            ") could not be read: " + std::string(error) + "; it is kept, and a copy is at " +
                            copy->string());
  } else {
    VLOG_ERROR(kTarget, "fail-closed: " + std::string(store) + " (" + path.string() +
                            ") could not be read: " + std::string(error) +
                            "; it is kept (no copy could be made: " + copy.error().message + ")");
  }
}

vantrel_runtime::Result<std::optional<std::string>> read_small_store(const fs::path& path,
                                                                     std::string_view store) {
  if (!file_exists(path)) return std::optional<std::string>();
  auto text = read_store_file(path);
  if (!text) {
    keep_unreadable_store(path, store, text.error().message);
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

vantrel_runtime::Result<void> save_versioned_document(const fs::path& path, nlohmann::json document,
                                                      std::uint32_t version) {
  document["schema_version"] = version;
  auto saved = replace_private(path, companion(path, "json.tmp"), vantrel_runtime::dump_json(document, 2));
  // The error names the file it could not write; its code (a full disk or another failure) stays.
  if (!saved) saved.error().message = path.filename().string() + ": " + saved.error().message;
  return saved;
}

vantrel_runtime::Result<LocalDirtyState> decode_local_dirty(std::string_view text) {
  return decode_versioned<LocalDirtyState>(text, v1_steps(), read_local_dirty);
}

vantrel_runtime::Result<CapturedNetworkStore> decode_captured_networks(std::string_view text) {
  auto doc = VANTREL_TRY(vantrel_runtime::parse_strict(text));
  return read_captured_store(doc);
}

vantrel_runtime::Result<PasswordTriesMap> decode_password_tries(std::string_view text) {
  return decode_versioned<PasswordTriesMap>(text, v1_steps(), read_password_tries);
}

vantrel_runtime::Result<ControlDnsState> decode_control_dns_state(std::string_view text) {
  return decode_versioned<ControlDnsState>(text, v1_steps(), read_control_dns);
}

// ---- Local-dirty set ----

LocalDirtyState unreadable_local_dirty(const fs::path& path, std::string_view error) {
  const auto loaded = load_profiles();
  LocalDirtyState s;
  for (const auto& [id, p] : loaded.profiles)
    if (!is_reserved_profile_id(id)) s.profiles.insert(id);
  VLOG_ERROR(
      kTarget,
      "the pending-edit flags could not be read; every stored profile is treated as pending so no pull "
      "overwrites an edit that was not pushed (block lists are not: see load_local_dirty)",
      {"file", path.string()}, {"error", std::string(error)},
      {"pending_profiles", static_cast<std::uint64_t>(s.profiles.size())});
  return s;
}

LocalDirtyState load_local_dirty() {
  auto path = resource_manager::local_dirty_path();
  if (!path) return {};
  if (!file_exists(*path)) return {};
  auto text = read_store_file(*path);
  if (!text) {
    keep_unreadable_store(*path, "vantrel_local_dirty.json", text.error().message);
    return unreadable_local_dirty(*path, text.error().message);
  }
  auto state = decode_local_dirty(*text);
  if (!state) {
    keep_unreadable_store(*path, "vantrel_local_dirty.json", state.error().message);
    return unreadable_local_dirty(*path, state.error().message);
  }
  return std::move(*state);
}

namespace {
Json local_dirty_doc(const LocalDirtyState& state) {
  Json doc = Json::object();
  doc["block_lists"] = Json::array();
  for (const auto& id : state.block_lists) doc["block_lists"].push_back(id);
  doc["profiles"] = Json::array();
  for (const auto& id : state.profiles)
    if (!is_reserved_profile_id(id)) doc["profiles"].push_back(id);
  return doc;
}
}  // namespace

vantrel_runtime::Result<void> save_local_dirty(const LocalDirtyState& state) {
  Span span(vantrel_types::logging::Level::Info, kTarget, "local_dirty.save");
  auto path = VANTREL_TRY(resource_manager::local_dirty_path());
  return save_versioned_document(path, local_dirty_doc(state), 1);
}

std::string local_dirty_text(const LocalDirtyState& state) {
  Json doc = local_dirty_doc(state);
  doc["schema_version"] = 1;
  return vantrel_runtime::dump_json(doc, 2);
}

// ---- Captured networks ----

CapturedNetworkStore load_captured_networks() {
  auto path = resource_manager::captured_networks_path();
  if (!path) return {};
  auto text = read_small_store(*path, "captured_networks.json");
  if (!text || !*text) return {};
  auto store = decode_captured_networks(**text);
  if (!store) {
    keep_unreadable_store(*path, "captured_networks.json", store.error().message);
    return {};
  }
  return std::move(*store);
}

vantrel_runtime::Result<void> record_captured_network_with_bssids(
    const std::vector<std::string>& bssid_hashes, std::optional<std::string_view> nickname,
    std::int64_t captured_at_unix) {
  Span span(vantrel_types::logging::Level::Info, kTarget, "captured_networks.save");
  std::vector<std::string> hashes;
  for (const auto& h : bssid_hashes) {
    const std::string_view t = vantrel_runtime::trim_white_space(h);
    if (!t.empty()) hashes.emplace_back(t);
  }
  if (hashes.empty()) return {};
  std::optional<std::string> nick;
  if (nickname) {
    const std::string_view t = vantrel_runtime::trim_white_space(*nickname);
    if (!t.empty()) nick = std::string(t);
  }
  // A read-modify-write of the whole file: serialised so two captures at once cannot lose one.
  std::lock_guard lock(capture_mutex());
  CapturedNetworkStore store = load_captured_networks();
  auto found = std::find_if(store.networks.begin(), store.networks.end(),
                            [&](const CapturedNetwork& n) { return shares_hash(n.bssid_hashes, hashes); });
  if (found != store.networks.end()) {
    found->last_seen_unix = std::max(found->last_seen_unix, captured_at_unix);
    if (nick && vantrel_runtime::trim_white_space(found->nickname).empty()) found->nickname = *nick;
    for (const auto& h : hashes)
      if (std::find(found->bssid_hashes.begin(), found->bssid_hashes.end(), h) == found->bssid_hashes.end())
        found->bssid_hashes.push_back(h);
  } else {
    store.networks.push_back(CapturedNetwork{nick.value_or(""), captured_at_unix, hashes});
  }
  std::stable_sort(
      store.networks.begin(), store.networks.end(),
      [](const CapturedNetwork& a, const CapturedNetwork& b) { return a.last_seen_unix > b.last_seen_unix; });
  if (store.networks.size() > kMaxCapturedNetworks) store.networks.resize(kMaxCapturedNetworks);
  auto path = VANTREL_TRY(resource_manager::captured_networks_path());
  return replace_private(path, companion(path, "json.tmp"), render_captured(store));
}

std::vector<CapturedNetwork> merge_captured_networks(
    std::vector<CapturedNetwork> stored,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& leaves) {
  std::vector<CapturedNetwork> list;
  for (auto& n : stored)
    if (!n.bssid_hashes.empty()) list.push_back(std::move(n));
  for (const auto& [nickname, hashes] : leaves) {
    auto found = std::find_if(list.begin(), list.end(),
                              [&](const CapturedNetwork& n) { return shares_hash(n.bssid_hashes, hashes); });
    if (found == list.end()) {
      list.push_back(CapturedNetwork{nickname, 0, hashes});
      continue;
    }
    if (found->last_seen_unix < 0) found->last_seen_unix = 0;
    const std::string_view named = vantrel_runtime::trim_white_space(nickname);
    if (!named.empty()) found->nickname = std::string(named);
    for (const auto& h : hashes)
      if (std::find(found->bssid_hashes.begin(), found->bssid_hashes.end(), h) == found->bssid_hashes.end())
        found->bssid_hashes.push_back(h);
  }
  auto lower = [](const std::string& s) {
    std::string out = s;
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return vantrel_runtime::to_lower_full(out);
  };
  std::stable_sort(list.begin(), list.end(), [&](const CapturedNetwork& a, const CapturedNetwork& b) {
    if (a.last_seen_unix != b.last_seen_unix) return a.last_seen_unix > b.last_seen_unix;
    return lower(a.nickname) < lower(b.nickname);
  });
  return list;
}

std::vector<CapturedNetwork> list_captured_networks_merged() {
  std::vector<std::pair<std::string, std::vector<std::string>>> leaves;
  for (const auto& [id, p] : load_profiles().profiles)
    collect_on_network_leaves(p.activation_condition, leaves);
  return merge_captured_networks(load_captured_networks().networks, leaves);
}

// ---- Control-DNS state ----

vantrel_runtime::Result<ControlDnsState> load_control_dns_state() {
  auto path = VANTREL_TRY(resource_manager::control_dns_state_path());
  auto text = VANTREL_TRY(read_small_store(path, "control_dns.json"));
  if (!text) return ControlDnsState{};
  auto state = decode_control_dns_state(*text);
  if (!state) keep_unreadable_store(path, "control_dns.json", state.error().message);
  return state;
}

vantrel_runtime::Result<void> save_control_dns_state(const ControlDnsState& state) {
  auto path = VANTREL_TRY(resource_manager::control_dns_state_path());
  Json services = Json::object();
  for (const auto& [name, addresses] : state.backup.services) services[name] = addresses;
  Json doc = Json::object();
  doc["enabled"] = state.enabled;
  doc["backup"] = Json{{"services", std::move(services)}};
  return save_versioned_document(path, std::move(doc), 1);
}

// ---- Wrong passwords ----

LoadedPasswordTries load_password_tries() {
  auto path = resource_manager::password_tries_path();
  if (!path) {
    VLOG_ERROR(kTarget,
               "fail-closed: the wrong-password counts have no path; counting every lock's free tries "
               "as used",
               {"error", path.error().message});
    return {{}, true};
  }
  auto text = read_small_store(*path, "password_tries.json");
  if (!text) return {{}, true};
  if (!*text) return {};
  auto tries = decode_password_tries(**text);
  if (!tries) {
    keep_unreadable_store(*path, "password_tries.json", tries.error().message);
    return {{}, true};
  }
  return {std::move(*tries), false};
}

vantrel_runtime::Result<void> save_password_tries(const PasswordTriesMap& tries) {
  auto path = VANTREL_TRY(resource_manager::password_tries_path());
  Json profiles = Json::object();
  for (const auto& [id, t] : tries)
    profiles[id] = Json{{"failures", t.failures}, {"last_failure_unix", t.last_failure_unix}};
  Json doc = Json::object();
  doc["profiles"] = std::move(profiles);
  return save_versioned_document(path, std::move(doc), 1);
}

}  // namespace vantrel_daemon_backend::storage
