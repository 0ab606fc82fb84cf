#include "daemon/executor/app_fingerprint/judge.h"

#include <algorithm>
#include <set>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::app_fingerprint::index";

// The index key: every field of the print, cheap to build (it is built for every process a sweep
// looks at). Fields are separated by a byte no text field holds in a usable print.
std::string key_of(const Fingerprint& f) {
  std::string k(kind_name(f.kind));
  k += '\0';
  k += hex(f.id);
  k += '\0';
  k += f.name;
  k += '\0';
  if (f.product_name) k += "+" + *f.product_name;
  k += '\0';
  k += f.team_id;
  k += f.style == ManifestStyle::ProductJson ? "\0p" : "\0n";
  return k;
}

}  // namespace

FingerprintJudge::FingerprintJudge(SystemCodeCheck system_code, std::shared_ptr<FingerprintStore> store)
    : FingerprintJudge(std::make_shared<SystemCodeVerifier>(std::move(system_code)), std::move(store)) {}

FingerprintJudge::FingerprintJudge(std::shared_ptr<const SignatureVerifier> verifier,
                                   std::shared_ptr<FingerprintStore> store)
    : signers_(verifier ? std::move(verifier) : std::make_shared<const NothingVerifies>()),
      store_(std::move(store)),
      index_(std::make_shared<Index>()) {}

std::vector<Fingerprint> FingerprintJudge::fingerprints_of(const fs::path& path, std::uint64_t* len,
                                                           const fs::path* named, bool* from_package,
                                                           const std::set<std::uint64_t>* hash_lengths,
                                                           const std::set<std::uint64_t>* exec_lengths) {
  auto st = regular_file_stat(path);
  if (!st) return {};
  auto id = FileIdentity::of(*st);
  if (len) *len = id.size;
  // An application package beside the executable is what makes a shared runtime's launcher that
  // application; the launcher's own build is the same for every application on the runtime.
  const fs::path package = (named ? *named : path).parent_path() / "resources" / "app.asar";
  if (auto pst = regular_file_stat(package)) {
    auto facts = cache_.facts(FileIdentity::of(*pst), package);
    if (auto* f = std::get_if<Fingerprints>(&facts)) {
      if (from_package) *from_package = true;
      return f->list;
    }
  }
  std::vector<Fingerprint> out;
  auto facts = cache_.facts(id, path);
  if (auto* f = std::get_if<Fingerprints>(&facts)) out = f->list;
  // What the image executes names it too: a copy whose build-id note was changed or stripped still
  // runs the same code.
  if (!exec_lengths || !exec_lengths->empty())
    if (auto x = cache_.exec_segments(id, path, exec_lengths)) out.push_back(std::move(*x));
  if (std::holds_alternative<Unrecognized>(facts) && (!hash_lengths || hash_lengths->contains(id.size))) {
    if (auto c = cache_.content(id, path)) out.push_back(std::move(*c));
  }
  return out;
}

std::optional<ResolveReport> FingerprintJudge::refresh_if_due(const std::vector<std::string>& patterns,
                                                              std::chrono::steady_clock::time_point now,
                                                              const InventoryBuilder& build) {
  std::vector<std::string> list = patterns;
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const bool requested = refresh_requested_.exchange(false);
  {
    std::lock_guard lock(schedule_mutex_);
    const bool same = last_patterns_ == list;
    const bool recent = now - last_at_ < kRefreshEvery;
    if (same && !requested && (list.empty() || recent)) return std::nullopt;
    last_patterns_ = list;
    last_at_ = now;
  }
  if (list.empty()) {
    std::unique_lock lock(index_mutex_);
    index_ = std::make_shared<Index>();
    return ResolveReport{};
  }
  auto inventory = build(observed());
  return refresh(list, *inventory);
}

ResolveReport FingerprintJudge::refresh(const std::vector<std::string>& patterns, Inventory& inventory) {
  auto index = std::make_shared<Index>();
  ResolveReport report;
  auto insert = [&](BlockedFingerprint b) {
    auto& bucket = index->map[key_of(b.fingerprint)];
    bool dup = std::any_of(bucket.begin(), bucket.end(), [&](const BlockedFingerprint& e) {
      return e.pattern == b.pattern && e.fingerprint == b.fingerprint && *e.source == *b.source;
    });
    if (!dup) {
      if (b.fingerprint.kind == FingerprintKind::ContentSha256)
        index->content_lengths.insert(b.fingerprint.len);
      if (b.fingerprint.kind == FingerprintKind::ElfExecSegments)
        index->exec_lengths.insert(b.fingerprint.len);
      bucket.push_back(std::move(b));
      return true;
    }
    return false;
  };
  std::vector<Resolved> produced;
  std::map<std::string, std::set<std::string>> others_of;
  std::optional<RememberedSet> remembered;
  if (store_) remembered = store_->snapshot();  // pattern -> prints of programs it does not name
  // One copy of the observed executables for the whole pass: the loop below must range over a map
  // that outlives it, not over a part of a temporary.
  const auto seen = observed();
  for (const auto& pattern : patterns) {
    auto candidates = inventory.candidates(pattern);
    // Observed executables are candidates too.
    if (auto it = seen.find(pattern); it != seen.end()) {
      for (const auto& p : it->second) {
        if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
      }
    }
    if (candidates.size() > kMaxCandidates) {
      VLOG_DEBUG(kLogTarget,
                 "app fingerprints: pattern names too many executables to be one app; not fingerprinted",
                 {"pattern", pattern}, {"candidates", static_cast<std::uint64_t>(candidates.size())});
      ++report.too_broad;
      continue;
    }
    struct Read {
      fs::path exe;
      std::uint64_t len = 0;
      std::vector<Fingerprint> prints;
    };
    std::vector<Read> reads;
    std::set<std::uint64_t> content_lengths;  // whose files among the others must be hashed too
    std::set<std::uint64_t> exec_lengths;     // the same for executable segments
    auto note_length = [&](const Fingerprint& f) {
      if (f.kind == FingerprintKind::ContentSha256) content_lengths.insert(f.len);
      if (f.kind == FingerprintKind::ElfExecSegments) exec_lengths.insert(f.len);
    };
    for (const auto& exe : candidates) {
      Read r{exe, 0, {}};
      bool packaged = false;
      r.prints = fingerprints_of(exe, &r.len, nullptr, &packaged);
      if (packaged) ++report.shared_runtimes;
      for (const auto& f : r.prints) note_length(f);
      reads.push_back(std::move(r));
    }
    if (remembered) {
      if (auto it = remembered->find(pattern); it != remembered->end()) {
        for (const auto& e : it->second.remembered) note_length(e.fingerprint);
      }
    }
    // Every fingerprint of a program the pattern does not name; these must not become the
    // pattern's, or the blocker would end that program too.
    auto& other_fingerprints = others_of[pattern];
    for (const auto& other : inventory.others(pattern)) {
      if (std::find(candidates.begin(), candidates.end(), other) != candidates.end()) continue;
      for (const auto& f :
           fingerprints_of(other, nullptr, nullptr, nullptr, &content_lengths, &exec_lengths)) {
        other_fingerprints.insert(key_of(f));
      }
    }
    for (const auto& r : reads) {
      auto source = std::make_shared<const fs::path>(r.exe);
      for (const auto& f : r.prints) {
        if (other_fingerprints.contains(key_of(f))) {
          VLOG_DEBUG(kLogTarget,
                     "app fingerprints: fingerprint also names an executable the pattern does not; dropped",
                     {"pattern", pattern}, {"exe", r.exe.string()});
          ++report.collisions;
          continue;
        }
        produced.push_back(Resolved{pattern, f, r.exe.string(), r.len});
        if (insert(BlockedFingerprint{pattern, f, source, r.len})) ++report.fingerprints;
      }
    }
  }
  if (store_) {
    std::vector<std::pair<std::string, Fingerprint>> stale;
    for (auto& [pattern, list] : store_->note_resolution(patterns, produced)) {
      for (auto& r : list) {
        // A remembered print that now also names a program the pattern does not is forgotten.
        if (others_of[pattern].contains(key_of(r.fingerprint))) {
          stale.emplace_back(pattern, r.fingerprint);
          ++report.collisions;
          continue;
        }
        if (insert(BlockedFingerprint{pattern, r.fingerprint, std::make_shared<const fs::path>(r.source),
                                      r.len})) {
          ++report.remembered;
        }
      }
    }
    store_->forget(stale);
    store_->persist();
  }
  std::unique_lock lock(index_mutex_);
  index_ = std::move(index);
  return report;
}

bool FingerprintJudge::is_armed() const {
  std::shared_lock lock(index_mutex_);
  return !index_->map.empty();
}

const BlockedFingerprint* FingerprintJudge::lookup(const Index& index, const Fingerprint& f,
                                                   const Accept& accept) const {
  auto it = index.map.find(key_of(f));
  if (it == index.map.end()) return nullptr;
  for (const auto& b : it->second) {
    if (b.fingerprint.admits(f) && accept(b.pattern)) return &b;
  }
  return nullptr;
}

Outcome FingerprintJudge::match_executable(const fs::path& exe, const Accept& accept,
                                           const fs::path* contents) {
  std::shared_ptr<const Index> index;
  {
    std::shared_lock lock(index_mutex_);
    index = index_;
  }
  if (index->map.empty()) return std::monostate{};
  const BlockedFingerprint* hit = nullptr;
  const fs::path& read_from = contents && !contents->empty() ? *contents : exe;
  // The build-id first, which costs one read of the headers (kept per file); the executable segments
  // are hashed only when their length is that of a blocked program's, once per file.
  for (const auto& f :
       fingerprints_of(read_from, nullptr, &exe, nullptr, &index->content_lengths, &index->exec_lengths)) {
    if ((hit = lookup(*index, f, accept))) break;
  }
  if (!hit) return std::monostate{};
  if (store_) store_->touch(hit->pattern, hit->fingerprint);
  // Whoever made the running file decides; the file the fingerprint was learned from does not.
  Signer run = signers_.signer_of(exe, contents);
  if (auto* u = std::get_if<Undetermined>(&run)) {
    return Spared{hit->pattern, hit->fingerprint.kind, hit->source->string(), run, u->reason};
  }
  if (std::holds_alternative<SystemCode>(run)) {
    return Spared{hit->pattern, hit->fingerprint.kind, hit->source->string(), run, kSystemCodeReason};
  }
  return Blocked{hit->pattern, hit->fingerprint.kind, hit->source->string(), run};
}

bool FingerprintJudge::observe(const std::string& pattern, const fs::path& exe) {
  std::lock_guard lock(observed_mutex_);
  auto& list = observed_[pattern];
  if (std::find(list.begin(), list.end(), exe) != list.end()) return true;
  if (list.size() >= kMaxObservedPerPattern) return false;
  list.push_back(exe);
  refresh_requested_ = true;
  return true;
}

std::map<std::string, std::vector<fs::path>> FingerprintJudge::observed() const {
  std::lock_guard lock(observed_mutex_);
  return observed_;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
