#include "daemon/backend/browsers/browser_setup.h"

#include <algorithm>
#include <variant>

#include "daemon/backend/storage/resource_manager.h"
#include "shared/daemon_shared/addon_health.h"
#include "shared/daemon_shared/private_file.h"
#include "shared/runtime/strict_json.h"
#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_backend::browser_setup {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_backend::browser_setup";
constexpr std::size_t kMaxFileBytes = 1 << 20;

using vantrel_runtime::Json;
using vantrel_runtime::Result;

// The family a key draws on: its known browser family, else none (empty).
std::string family_of(std::string_view key) {
  return vantrel_daemon_shared::addon_health::normalize_browser_key(key).value_or("");
}

bool is_open(const FamilyLedger& f, std::uint64_t now) {
  return f.open_until_ms && now < *f.open_until_ms;
}

void prune(FamilyLedger& f, std::uint64_t now) {
  std::erase_if(f.starts_ms, [now](std::uint64_t t) { return t > now || now - t >= kAllowanceSpanMs; });
}

std::optional<std::uint64_t> retry_time(FamilyLedger& f, std::uint64_t now) {
  prune(f, now);
  if (f.starts_ms.size() < kWindowsPerSpan) return std::nullopt;
  const auto first = *std::min_element(f.starts_ms.begin(), f.starts_ms.end());
  const auto until = first + kAllowanceSpanMs;
  return std::max<std::uint64_t>(until > now ? until - now : 0, 1);
}

Result<std::uint64_t> read_u64(const Json& v, std::string_view what) {
  if (!v.is_number_unsigned())
    return vantrel_runtime::fail(vantrel_runtime::describe_value(v) + " where " + std::string(what) +
                                 " needs an unsigned integer");
  return v.get<std::uint64_t>();
}

Result<FamilyLedger> read_family(const Json& v) {
  FamilyLedger f;
  const Json* starts = nullptr;
  const Json* open = nullptr;
  if (v.is_array()) {
    if (v.size() != 2) return vantrel_runtime::fail("a family's ledger as a list needs two elements");
    starts = &v[0];
    open = &v[1];
  } else if (v.is_object()) {
    auto s = v.find("starts_ms");
    if (s == v.end()) return vantrel_runtime::fail("missing field `starts_ms`");
    starts = &*s;
    if (auto o = v.find("open_until_ms"); o != v.end()) open = &*o;
  } else {
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(v, "struct FamilyLedger"));
  }
  if (!starts->is_array())
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(*starts, "a sequence"));
  for (const auto& t : *starts) f.starts_ms.push_back(VANTREL_TRY(read_u64(t, "starts_ms")));
  if (open && !open->is_null()) f.open_until_ms = VANTREL_TRY(read_u64(*open, "open_until_ms"));
  return f;
}

}  // namespace

std::string SetupGrant::debug() const {
  switch (kind) {
    case Kind::Granted:
      return "Granted { window_ms: " + std::to_string(value) + " }";
    case Kind::AlreadyOpen:
      return "AlreadyOpen { remaining_ms: " + std::to_string(value) + " }";
    case Kind::NotNeeded:
      return "NotNeeded";
    case Kind::UsedUp:
      return "UsedUp { retry_in_ms: " + std::to_string(value) + " }";
    case Kind::UnknownBrowser:
      break;
  }
  return "UnknownBrowser";
}

std::string encode_ledger(const Ledger& ledger) {
  std::string out = "{\"families\":{";
  bool first = true;
  for (const auto& [name, f] : ledger.families) {
    if (!first) out += ',';
    first = false;
    out += vantrel_runtime::dump_json(Json(name));
    out += ":{\"starts_ms\":[";
    for (std::size_t i = 0; i < f.starts_ms.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(f.starts_ms[i]);
    }
    out += "],\"open_until_ms\":";
    out += f.open_until_ms ? std::to_string(*f.open_until_ms) : "null";
    out += '}';
  }
  out += "}}";
  return out;
}

Result<Ledger> decode_ledger(std::string_view text) {
  auto doc = VANTREL_TRY(vantrel_runtime::parse_strict(text));
  const Json* root = &doc;
  if (doc.is_array()) {
    if (doc.size() != 1) return vantrel_runtime::fail("a ledger as a list needs one element");
    root = &doc[0];
  }
  if (!root->is_object())
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(*root, "struct Ledger"));
  auto families = root->find("families");
  if (families == root->end()) return vantrel_runtime::fail("missing field `families`");
  if (!families->is_object())
    return vantrel_runtime::fail(vantrel_runtime::invalid_type_text(*families, "a map"));
  Ledger ledger;
  for (const auto& [name, value] : families->items()) ledger.families[name] = VANTREL_TRY(read_family(value));
  return ledger;
}

BrowserSetup BrowserSetup::kept_at(std::filesystem::path path) {
  BrowserSetup setup;
  auto read = vantrel_daemon_shared::private_file::read(path, kMaxFileBytes);
  if (auto* text = std::get_if<std::string>(&read)) {
    if (auto ledger = decode_ledger(*text)) setup.ledger_ = std::move(*ledger);
  }
  setup.path_ = std::move(path);
  return setup;
}

BrowserSetup::BrowserSetup(BrowserSetup&& other) noexcept {
  std::lock_guard lock(other.mutex_);
  path_ = std::move(other.path_);
  ledger_ = std::move(other.ledger_);
}

Ledger BrowserSetup::ledger() const {
  std::lock_guard lock(mutex_);
  return ledger_;
}

SetupGrant BrowserSetup::begin(std::string_view browser_key, std::uint64_t now, bool grant) {
  using Kind = SetupGrant::Kind;
  const auto family = family_of(browser_key);
  if (family.empty()) return {Kind::UnknownBrowser, 0};
  std::lock_guard lock(mutex_);
  auto& f = ledger_.families[family];
  if (is_open(f, now)) return {Kind::AlreadyOpen, *f.open_until_ms - now};
  if (!grant) return {Kind::NotNeeded, 0};
  if (auto retry = retry_time(f, now)) return {Kind::UsedUp, *retry};
  f.starts_ms.push_back(now);
  f.open_until_ms = now + kWindowMs;
  save();
  return {Kind::Granted, kWindowMs};
}

bool BrowserSetup::finish(std::string_view browser_key, std::uint64_t now) {
  const auto family = family_of(browser_key);
  std::lock_guard lock(mutex_);
  auto it = ledger_.families.find(family);
  if (it == ledger_.families.end() || !is_open(it->second, now)) return false;
  it->second.open_until_ms.reset();
  save();
  return true;
}

std::optional<std::uint64_t> BrowserSetup::remaining_ms(std::string_view browser_key, std::uint64_t now) {
  const auto family = family_of(browser_key);
  std::lock_guard lock(mutex_);
  auto it = ledger_.families.find(family);
  if (it == ledger_.families.end() || !is_open(it->second, now)) return std::nullopt;
  return *it->second.open_until_ms - now;
}

std::optional<std::uint64_t> BrowserSetup::retry_in_ms(std::string_view browser_key, std::uint64_t now) {
  const auto family = family_of(browser_key);
  std::lock_guard lock(mutex_);
  auto it = ledger_.families.find(family);
  if (it == ledger_.families.end()) return std::nullopt;
  return retry_time(it->second, now);
}

std::vector<SetupWindowView> BrowserSetup::views(std::uint64_t now) {
  std::lock_guard lock(mutex_);
  std::vector<SetupWindowView> out;
  for (auto& [family, f] : ledger_.families) {
    SetupWindowView v{family, is_open(f, now) ? *f.open_until_ms - now : 0, retry_time(f, now).value_or(0)};
    if (v.remaining_ms != 0 || v.retry_in_ms != 0) out.push_back(std::move(v));
  }
  return out;
}

void BrowserSetup::save() {
  if (!path_) return;
  auto temp = *path_;
  temp.replace_extension("json.tmp");
  auto written = vantrel_daemon_shared::private_file::replace(*path_, temp, encode_ledger(ledger_));
  if (!written)
    VLOG_WARN(kTarget, "[browser_setup] could not save the setup ledger", {"path", path_->string()},
              {"error", written.error().message});
}

BrowserSetup browser_setup_ledger() {
  auto profiles = storage::resource_manager::get_profiles_path();
  if (!profiles) {
    VLOG_WARN(kTarget, "[browser_setup] no place to keep the setup ledger; it lasts this run only",
              {"error", profiles.error().message});
    return BrowserSetup();
  }
  return BrowserSetup::kept_at(profiles->parent_path() / "browser_setup.json");
}

}  // namespace vantrel_daemon_backend::browser_setup
