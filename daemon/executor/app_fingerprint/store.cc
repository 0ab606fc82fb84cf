#include "daemon/executor/app_fingerprint/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "shared/runtime/hex.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::app_fingerprint::store";
using nlohmann::json;
namespace pf = vantrel_daemon_shared::private_file;

void keep_best(std::vector<Remembered>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Remembered& a, const Remembered& b) {
    if (a.seen != b.seen) return a.seen > b.seen;
    if (a.learned != b.learned) return a.learned < b.learned;
    return hex(a.fingerprint.id) < hex(b.fingerprint.id);
  });
  if (list.size() > kMaxRememberedPerPattern) list.resize(kMaxRememberedPerPattern);
}

}  // namespace

FingerprintStore::FingerprintStore(fs::path path, DayClock clock, pf::OwnerCheck is_own)
    : path_(std::move(path)), clock_(std::move(clock)), is_own_(std::move(is_own)) {}

std::uint32_t FingerprintStore::system_day() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (secs < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(secs / 86400, UINT32_MAX));
}

std::string FingerprintStore::encode(const std::map<std::string, std::vector<Remembered>>& set) {
  json patterns = json::object();
  for (const auto& [pattern, list] : set) {
    std::vector<Remembered> sorted = list;
    std::sort(sorted.begin(), sorted.end(), [](const Remembered& a, const Remembered& b) {
      return hex(a.fingerprint.id) < hex(b.fingerprint.id);
    });
    json entries = json::array();
    for (const auto& r : sorted) {
      entries.push_back(
          {{"fingerprint", {{"id", hex(r.fingerprint.id)}, {"kind", kind_name(r.fingerprint.kind)}}},
           {"learned", r.learned},
           {"len", r.len},
           {"seen", r.seen},
           {"source", r.source}});
    }
    patterns[pattern] = {{"remembered", entries}};
  }
  json doc = {{"patterns", patterns}, {"version", 1}};
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<std::map<std::string, std::vector<Remembered>>> FingerprintStore::decode(
    std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  std::map<std::string, std::vector<Remembered>> out;
  auto ps = doc.find("patterns");
  if (ps == doc.end() || ps->is_null()) return out;
  if (!ps->is_object()) return std::nullopt;
  for (const auto& [pattern, body] : ps->items()) {
    if (pattern.empty() || pattern.size() > kMaxPatternBytes || !body.is_object()) continue;
    auto rem = body.find("remembered");
    if (rem == body.end() || !rem->is_array()) continue;
    std::vector<Remembered> list;
    for (const auto& e : *rem) {
      // An entry that cannot be read is left out; the others still count.
      if (!e.is_object() || !e.contains("fingerprint") || !e["fingerprint"].is_object()) continue;
      const auto& f = e["fingerprint"];
      if (!f.contains("kind") || !f["kind"].is_string() || !f.contains("id") || !f["id"].is_string())
        continue;
      auto kind = kind_from_name(f["kind"].get<std::string>());
      auto id = vantrel_runtime::hex_decode(f["id"].get<std::string>());
      if (!kind || !id || id->empty() || id->size() > 64) continue;
      if (std::all_of(id->begin(), id->end(), [&](std::uint8_t b) { return b == id->front(); })) continue;
      auto num = [&](const char* k) -> std::optional<std::uint64_t> {
        if (!e.contains(k) || !e[k].is_number_unsigned()) return std::nullopt;
        return e[k].get<std::uint64_t>();
      };
      auto learned = num("learned"), seen = num("seen"), len = num("len");
      if (!learned || !seen || !len || *learned > UINT32_MAX || *seen > UINT32_MAX) continue;
      if (!e.contains("source") || !e["source"].is_string()) continue;
      list.push_back(Remembered{Fingerprint{*kind, std::move(*id)}, e["source"].get<std::string>(), *len,
                                static_cast<std::uint32_t>(*learned), static_cast<std::uint32_t>(*seen)});
    }
    keep_best(list);
    if (!list.empty()) out[pattern] = std::move(list);
  }
  while (out.size() > kMaxRememberedPatterns) out.erase(std::prev(out.end()));
  return out;
}

void FingerprintStore::load_locked() {
  loaded_ = true;
  auto r = pf::read(path_, kMaxStoreBytes, is_own_);
  if (std::holds_alternative<pf::Absent>(r)) {
    VLOG_DEBUG(kLogTarget, "app fingerprints: nothing remembered yet", {"path", path_.string()});
    return;
  }
  if (auto* refused = std::get_if<pf::Refused>(&r)) {
    VLOG_WARN(kLogTarget,
              "app fingerprints: the remembered fingerprints cannot be used; nothing is remembered",
              {"path", path_.string()}, {"why", refused->reason});
    return;
  }
  auto set = decode(std::get<std::string>(r));
  if (!set) {
    VLOG_WARN(kLogTarget,
              "app fingerprints: the remembered fingerprints cannot be used; nothing is remembered",
              {"path", path_.string()}, {"why", "not a document this build reads"});
    return;
  }
  set_ = std::move(*set);
  written_ = encode(set_);
}

std::vector<Remembered> FingerprintStore::note_resolution(const std::string& pattern,
                                                          const std::vector<Remembered>& produced) {
  std::lock_guard lock(mutex_);
  if (!loaded_) load_locked();
  if (pattern.empty() || pattern.size() > kMaxPatternBytes) return {};
  const std::uint32_t today = clock_();
  auto& list = set_[pattern];
  std::vector<Remembered> extra;
  for (const auto& r : list) {
    bool again = std::any_of(produced.begin(), produced.end(),
                             [&](const Remembered& p) { return p.fingerprint == r.fingerprint; });
    if (!again) extra.push_back(r);
  }
  for (const auto& p : produced) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const Remembered& r) { return r.fingerprint == p.fingerprint; });
    if (it == list.end()) {
      list.push_back(Remembered{p.fingerprint, p.source, p.len, today, today});
    } else {
      it->seen = today;
      it->source = p.source;
      it->len = p.len;
    }
  }
  keep_best(list);
  if (list.empty()) set_.erase(pattern);
  while (set_.size() > kMaxRememberedPatterns) {
    // Past the bound, the least recently seen pattern goes first.
    auto victim = std::min_element(set_.begin(), set_.end(), [](const auto& a, const auto& b) {
      return a.second.front().seen < b.second.front().seen;
    });
    if (victim->first == pattern) break;
    set_.erase(victim);
  }
  return extra;
}

void FingerprintStore::persist() {
  std::lock_guard lock(mutex_);
  if (!loaded_) return;
  std::string doc = encode(set_);
  if (written_ == doc) return;
  std::error_code ec;
  const auto dir = path_.parent_path();
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  auto r = pf::replace(path_, fs::path(path_.string() + ".tmp"), doc);
  if (!r) {
    VLOG_WARN(kLogTarget, "app fingerprints: the remembered fingerprints could not be written",
              {"path", path_.string()});
    return;
  }
  written_ = std::move(doc);
}

}  // namespace vantrel_daemon_executor::app_fingerprint
