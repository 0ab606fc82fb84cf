#include "daemon/executor/app_fingerprint/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::app_fingerprint::store";
using nlohmann::json;
namespace pf = vantrel_daemon_shared::private_file;

json encode_entry(const Remembered& r) {
  return {{"fingerprint", encode_fingerprint(r.fingerprint)},
          {"learned", r.learned},
          {"len", r.len},
          {"seen", r.seen},
          {"source", r.source}};
}

std::string compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A day count read leniently: anything but a non-negative integer is 0, anything larger saturates.
std::uint32_t day_field(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), UINT32_MAX));
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Whole and non-negative first: a double past the integer range cannot be converted at all.
    if (!(d >= 0) || d != std::floor(d)) return 0;
    return d >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(d);
  }
  return 0;
}

void bound_patterns(RememberedSet& set) {
  if (set.size() <= kMaxRememberedPatterns) return;
  std::vector<const std::string*> order;
  for (const auto& [p, _] : set) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(), [&](const std::string* a, const std::string* b) {
    const auto &ma = set.at(*a), &mb = set.at(*b);
    if (ma.last_in_force != mb.last_in_force) return ma.last_in_force > mb.last_in_force;
    if (ma.absent_days != mb.absent_days) return ma.absent_days < mb.absent_days;
    return *a < *b;
  });
  std::set<std::string> drop;
  for (std::size_t i = kMaxRememberedPatterns; i < order.size(); ++i) drop.insert(*order[i]);
  for (const auto& p : drop) set.erase(p);
}

// Paths compared component by component, so "/a/b" sorts before "/a-b".
bool path_less(const std::string& a, const std::string& b) {
  fs::path pa(a), pb(b);
  return std::lexicographical_compare(
      pa.begin(), pa.end(), pb.begin(), pb.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

namespace {

// Between two entries of one pattern, the first difference wins: an identity before a build, then
// the one seen on more days, then the one learned earlier, then the smaller key.
bool keep_order(const Remembered& a, const Remembered& b) {
  bool ia = is_identity_kind(a.fingerprint.kind), ib = is_identity_kind(b.fingerprint.kind);
  if (ia != ib) return ia;
  if (a.seen != b.seen) return a.seen > b.seen;
  if (a.learned != b.learned) return a.learned < b.learned;
  return fingerprint_key(a.fingerprint) < fingerprint_key(b.fingerprint);
}

}  // namespace

void PatternMemory::keep_best() {
  std::stable_sort(remembered.begin(), remembered.end(), keep_order);
  if (remembered.size() > kMaxRememberedPerPattern) remembered.resize(kMaxRememberedPerPattern);
}

FingerprintStore::FingerprintStore(fs::path path, DayClock clock, pf::OwnerCheck is_own)
    : path_(std::move(path)), clock_(std::move(clock)), is_own_(std::move(is_own)) {}

std::uint32_t FingerprintStore::system_day() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (secs < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(secs / 86400, UINT32_MAX));
}

std::string FingerprintStore::encode(const RememberedSet& set) {
  json patterns = json::object();
  for (const auto& [pattern, memory] : set) {
    std::vector<Remembered> sorted = memory.remembered;
    std::sort(sorted.begin(), sorted.end(), [](const Remembered& a, const Remembered& b) {
      return fingerprint_key(a.fingerprint) < fingerprint_key(b.fingerprint);
    });
    json entries = json::array();
    for (const auto& r : sorted) entries.push_back(encode_entry(r));
    patterns[pattern] = {{"absent_days", memory.absent_days},
                         {"last_absent", memory.last_absent},
                         {"last_in_force", memory.last_in_force},
                         {"remembered", entries}};
  }
  json doc = {{"patterns", patterns}, {"version", 1}};
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<RememberedSet> FingerprintStore::decode(std::string_view text, std::string* why,
                                                      std::uint64_t* skipped) {
  std::uint64_t skipped_here = 0;
  if (skipped == nullptr) skipped = &skipped_here;
  *skipped = 0;
  auto refuse = [&](const char* reason) -> std::optional<RememberedSet> {
    if (why) *why = reason;
    return std::nullopt;
  };
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return refuse("not JSON");
  if (!doc.is_object()) return refuse("not a version this build reads");
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) {
    return refuse("not a version this build reads");
  }
  RememberedSet out;
  auto ps = doc.find("patterns");
  if (ps == doc.end() || ps->is_null()) return out;
  if (!ps->is_object()) return refuse("malformed");
  for (const auto& [pattern, body] : ps->items()) {
    if (pattern.empty() || pattern.size() > kMaxPatternBytes || !body.is_object()) {
      // A pattern left out counts its entries, or one when it has none to count.
      auto rem = body.is_object() ? body.find("remembered") : body.end();
      *skipped += body.is_object() && rem != body.end() && rem->is_array() ? rem->size() : 1;
      continue;
    }
    PatternMemory memory;
    memory.last_in_force = day_field(body, "last_in_force");
    memory.absent_days = day_field(body, "absent_days");
    memory.last_absent = day_field(body, "last_absent");
    auto rem = body.find("remembered");
    if (rem == body.end() || !rem->is_array()) continue;
    std::size_t read = 0;
    for (const auto& e : *rem) {
      // An entry that cannot be read is left out and counted; the others still count.
      if (read++ >= kMaxEntriesRead) {
        *skipped += rem->size() - kMaxEntriesRead;
        break;
      }
      if (!e.is_object()) {
        ++*skipped;
        continue;
      }
      auto f = e.find("fingerprint");
      auto fp = f == e.end() ? std::nullopt : decode_fingerprint(*f);
      auto num = [&](const char* k) -> std::optional<std::uint64_t> {
        auto it = e.find(k);
        if (it == e.end() || !it->is_number_unsigned()) return std::nullopt;
        return it->get<std::uint64_t>();
      };
      auto learned = num("learned"), seen = num("seen"), len = num("len");
      auto source = e.find("source");
      if (!fp || !learned || !seen || !len || *len < 1 || *learned > UINT32_MAX || *seen > UINT32_MAX ||
          source == e.end() || !source->is_string() || source->get_ref<const std::string&>().empty() ||
          std::any_of(memory.remembered.begin(), memory.remembered.end(),
                      [&](const Remembered& r) { return r.fingerprint == *fp; })) {
        ++*skipped;
        continue;
      }
      memory.remembered.push_back(Remembered{std::move(*fp), source->get<std::string>(), *len,
                                             static_cast<std::uint32_t>(*learned),
                                             static_cast<std::uint32_t>(*seen)});
    }
    if (memory.remembered.empty()) continue;
    memory.keep_best();
    out[pattern] = std::move(memory);
  }
  bound_patterns(out);
  return out;
}

void FingerprintStore::load_locked(std::uint32_t today) {
  loaded_ = true;
  auto r = pf::read(path_, kMaxStoreBytes, is_own_);
  if (std::holds_alternative<pf::Absent>(r)) {
    VLOG_DEBUG(kLogTarget, "app fingerprints: nothing remembered yet", {"path", path_.string()});
    return;
  }
  std::string why;
  std::uint64_t skipped = 0;
  std::optional<RememberedSet> set;
  if (auto* refused = std::get_if<pf::Refused>(&r)) {
    why = refused->reason;
  } else {
    set = decode(std::get<std::string>(r), &why, &skipped);
  }
  if (!set) {
    VLOG_WARN(kLogTarget,
              "app fingerprints: the remembered fingerprints cannot be used; nothing is remembered",
              {"path", path_.string()}, {"why", why});
    return;
  }
  set_ = std::move(*set);
  // Days after today (the clock was set back) become today, so a pattern still counts its absences
  // and no entry outranks today's by a day that has not come.
  std::uint64_t fingerprints = 0;
  for (auto& [_, memory] : set_) {
    memory.last_in_force = std::min(memory.last_in_force, today);
    memory.last_absent = std::min(memory.last_absent, today);
    for (auto& e : memory.remembered) {
      e.learned = std::min(e.learned, today);
      e.seen = std::min(e.seen, today);
    }
    memory.keep_best();
    fingerprints += memory.remembered.size();
  }
  VLOG_INFO(kLogTarget, "app fingerprints: remembered fingerprints loaded", {"path", path_.string()},
            {"patterns", static_cast<std::uint64_t>(set_.size())}, {"fingerprints", fingerprints},
            {"skipped", skipped});
  written_ = encode(set_);
}

std::vector<std::pair<std::string, std::vector<Remembered>>> FingerprintStore::note_resolution(
    const std::vector<std::string>& in_force, const std::vector<Resolved>& produced) {
  const std::uint32_t today = clock_();
  std::lock_guard lock(mutex_);
  if (!loaded_) load_locked(today);
  const std::set<std::string> force(in_force.begin(), in_force.end());

  for (auto it = set_.begin(); it != set_.end();) {
    auto& m = it->second;
    if (force.contains(it->first)) {
      m.last_in_force = std::max(m.last_in_force, today);
      m.absent_days = 0;
    } else if (m.last_in_force < today && m.last_absent < today) {
      if (m.absent_days < UINT32_MAX) ++m.absent_days;
      m.last_absent = today;
    }
    if (m.absent_days >= kForgetAfterAbsentDays) {
      VLOG_DEBUG(kLogTarget,
                 "app fingerprints: pattern out of force for " + std::to_string(kForgetAfterAbsentDays) +
                     " days; forgotten",
                 {"pattern", it->first}, {"fingerprints", static_cast<std::uint64_t>(m.remembered.size())});
      it = set_.erase(it);
    } else {
      ++it;
    }
  }

  std::vector<const Resolved*> order;
  for (const auto& r : produced) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const Resolved* a, const Resolved* b) {
    if (a->pattern != b->pattern) return a->pattern < b->pattern;
    return path_less(a->source, b->source);
  });
  std::set<std::pair<std::string, std::string>> seen_pairs;  // (pattern, fingerprint key) of every item
  for (const Resolved* r : order) {
    const std::string key = fingerprint_key(r->fingerprint);
    if (!seen_pairs.emplace(r->pattern, key).second) continue;  // a later path of the same print
    if (r->pattern.empty() || r->pattern.size() > kMaxPatternBytes) continue;
    Remembered entry{r->fingerprint, r->source, r->len, today, today};
    if (compact(encode_entry(entry)).size() > kMaxEntryBytes) continue;
    auto [pos, created] = set_.try_emplace(r->pattern);
    auto& m = pos->second;
    if (created) m.last_in_force = today;
    auto same = std::find_if(m.remembered.begin(), m.remembered.end(),
                             [&](const Remembered& e) { return e.fingerprint == r->fingerprint; });
    if (same != m.remembered.end()) {
      same->seen = std::max(same->seen, today);
      same->source = r->source;
      same->len = r->len;
    } else {
      m.remembered.push_back(std::move(entry));
    }
    m.keep_best();
  }
  bound_patterns(set_);

  std::vector<std::pair<std::string, std::vector<Remembered>>> extra;
  for (const auto& pattern : force) {
    auto it = set_.find(pattern);
    if (it == set_.end()) continue;
    std::vector<Remembered> left;
    for (const auto& e : it->second.remembered) {
      if (!seen_pairs.contains({pattern, fingerprint_key(e.fingerprint)})) left.push_back(e);
    }
    if (!left.empty()) extra.emplace_back(pattern, std::move(left));
  }
  return extra;
}

void FingerprintStore::touch(const std::string& pattern, const Fingerprint& fingerprint) {
  const std::uint32_t today = clock_();
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock() || !loaded_) return;
  auto it = set_.find(pattern);
  if (it == set_.end()) return;
  auto& list = it->second.remembered;
  auto e = std::find_if(list.begin(), list.end(),
                        [&](const Remembered& r) { return r.fingerprint == fingerprint; });
  if (e != list.end() && e->seen < today) {
    e->seen = today;
    it->second.keep_best();
  }
}

void FingerprintStore::forget(const std::vector<std::pair<std::string, Fingerprint>>& entries) {
  if (entries.empty()) return;
  std::lock_guard lock(mutex_);
  for (const auto& [pattern, fingerprint] : entries) {
    auto it = set_.find(pattern);
    if (it == set_.end()) continue;
    std::erase_if(it->second.remembered, [&](const Remembered& r) { return r.fingerprint == fingerprint; });
    if (it->second.remembered.empty()) set_.erase(it);
  }
}

RememberedSet FingerprintStore::snapshot() {
  const std::uint32_t today = clock_();
  std::lock_guard lock(mutex_);
  if (!loaded_) load_locked(today);
  return set_;
}

void FingerprintStore::persist() {
  // One persist at a time, so an older document never lands after a newer one; the state's mutex is
  // not held over the file work, so the blocker's threads are not held up by the disk.
  std::lock_guard writing(persist_mutex_);
  std::string doc;
  {
    std::lock_guard lock(mutex_);
    if (!loaded_) return;
    if (!written_ && set_.empty()) return;
    doc = encode(set_);
    if (written_ == doc) return;
  }
  std::error_code ec;
  const auto dir = path_.parent_path();
  // The folder is the user's alone (0700), not 0777 under the creation mask: the remembered sources
  // name the applications this user blocks.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  auto r = pf::replace(path_, fs::path(path_).replace_extension("json.tmp"), doc);
  std::lock_guard lock(mutex_);
  if (!r) {
    if (!write_failure_reported_) {
      VLOG_WARN(kLogTarget,
                "app fingerprints: cannot write the remembered fingerprints; they last until a restart",
                {"path", path_.string()}, {"error", r.error().message});
      write_failure_reported_ = true;
    }
    return;
  }
  write_failure_reported_ = false;
  written_ = std::move(doc);
}

}  // namespace vantrel_daemon_executor::app_fingerprint
