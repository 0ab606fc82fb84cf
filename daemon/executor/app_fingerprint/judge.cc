#include "daemon/executor/app_fingerprint/judge.h"

#include <algorithm>
#include <set>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::string_view kLogTarget = "vantrel_daemon_executor::app_fingerprint::index";
constexpr std::string_view kAxisTarget = "vantrel_daemon_executor::app_fingerprint::axis";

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

const Accept& every_pattern() {
  static const Accept all = [](const std::string&) { return true; };
  return all;
}

// The inventory a judge resolves against: the given one, with the executables seen running under
// each pattern as further candidates, which are never another application's files.
class WithObserved final : public Inventory {
 public:
  WithObserved(Inventory& inner, std::map<std::string, std::vector<fs::path>> observed)
      : inner_(inner), observed_(std::move(observed)) {}
  std::vector<Candidate> candidates(const std::string& pattern) override {
    auto list = inner_.candidates(pattern);
    if (auto it = observed_.find(pattern); it != observed_.end()) {
      for (const auto& exe : it->second)
        for (auto& c : candidates_of(exe))
          if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(std::move(c));
    }
    auto& named = named_[pattern];
    for (const auto& c : list) named.insert(c.exe);
    return list;
  }
  std::vector<fs::path> system_executables_of_len(std::uint64_t len, const std::string& pattern) override {
    auto list = inner_.system_executables_of_len(len, pattern);
    const auto& named = named_[pattern];
    std::erase_if(list, [&](const fs::path& p) { return named.contains(p); });
    return list;
  }

 private:
  Inventory& inner_;
  std::map<std::string, std::vector<fs::path>> observed_;
  std::map<std::string, std::set<fs::path>> named_;
};

// The first file among `others` that carries `entry`'s fingerprint, if any: a one-entry index
// matched against each, so a file is hashed only when it could carry a blocked content print.
std::optional<fs::path> shared_with(FingerprintCache& cache, const BlockedFingerprint& entry,
                                    const std::vector<fs::path>& others) {
  FingerprintIndex alone;
  alone.insert(entry);
  for (const auto& other : others)
    if (match_file(cache, alone, other, every_pattern())) return other;
  return std::nullopt;
}

}  // namespace

std::vector<Candidate> candidates_of(const fs::path& exe) {
  const fs::path package = exe.parent_path() / "resources" / "app.asar";
  if (regular_file_stat(package)) return {Candidate{exe, kWebRuntimeWhy}, Candidate{package, std::nullopt}};
  return {Candidate{exe, std::nullopt}};
}

bool FingerprintIndex::insert(BlockedFingerprint entry) {
  if (entry.fingerprint.kind == FingerprintKind::ContentSha256)
    content_lengths_.insert(entry.fingerprint.len);
  if (entry.fingerprint.kind == FingerprintKind::ElfExecSegments) exec_lengths_.insert(entry.fingerprint.len);
  kinds_.insert(entry.fingerprint.kind);
  auto& bucket = map_[key_of(entry.fingerprint)];
  if (std::find(bucket.begin(), bucket.end(), entry) != bucket.end()) return false;
  entries_.push_back(entry);
  bucket.push_back(std::move(entry));
  ++len_;
  return true;
}

const BlockedFingerprint* FingerprintIndex::lookup(const Fingerprint& f, const Accept& accept) const {
  auto it = map_.find(key_of(f));
  if (it == map_.end()) return nullptr;
  for (const auto& b : it->second) {
    if (b.fingerprint.admits(f) && accept(b.pattern)) return &b;
  }
  return nullptr;
}

const BlockedFingerprint* match_file(FingerprintCache& cache, const FingerprintIndex& index,
                                     const fs::path& path, const Accept& accept) {
  if (index.empty()) return nullptr;
  auto st = regular_file_stat(path);
  if (!st) return nullptr;
  const auto id = FileIdentity::of(*st);
  auto facts = cache.facts(id, path);
  if (auto* f = std::get_if<Fingerprints>(&facts)) {
    // No reader of this system gives an image fingerprint, so none is ever asked for.
    for (const auto& print : f->list)
      if (auto* hit = index.lookup(print, accept)) return hit;
  } else if (std::holds_alternative<Unrecognized>(facts) && index.content_lengths().contains(id.size)) {
    if (auto content = cache.content(id, path))
      if (auto* hit = index.lookup(*content, accept)) return hit;
  }
  if (index.exec_lengths().empty()) return nullptr;
  auto segments = cache.exec_segments(id, path, &index.exec_lengths());
  return segments ? index.lookup(*segments, accept) : nullptr;
}

std::pair<FingerprintIndex, ResolveReport> resolve(const std::vector<std::string>& patterns,
                                                   Inventory& inventory, FingerprintCache& cache) {
  FingerprintIndex index;
  ResolveReport report;
  for (const auto& pattern : patterns) {
    const auto candidates = inventory.candidates(pattern);
    if (candidates.size() > kMaxCandidates) {
      VLOG_DEBUG(kLogTarget,
                 "app fingerprints: pattern names too many executables to be one app; not fingerprinted",
                 {"pattern", pattern}, {"candidates", static_cast<std::uint64_t>(candidates.size())});
      ++report.too_broad;
      continue;
    }
    for (const auto& candidate : candidates) {
      if (candidate.why) {
        VLOG_DEBUG(kLogTarget, "app fingerprints: shared runtime contributes no fingerprint",
                   {"pattern", pattern}, {"exe", candidate.exe.string()}, {"why", *candidate.why});
        ++report.shared_runtimes;
        continue;
      }
      std::vector<Fingerprint> prints;
      std::uint64_t len = 0;
      if (auto st = regular_file_stat(candidate.exe)) {
        const auto id = FileIdentity::of(*st);
        len = id.size;
        auto facts = cache.facts(id, candidate.exe);
        if (auto* f = std::get_if<Fingerprints>(&facts)) {
          prints = f->list;
        } else if (std::holds_alternative<Unrecognized>(facts)) {
          if (auto c = cache.content(id, candidate.exe)) prints.push_back(std::move(*c));
        }
        // What the image executes names it too, whatever its build-id note says.
        if (auto x = cache.exec_segments(id, candidate.exe, nullptr)) prints.push_back(std::move(*x));
      }
      auto source = std::make_shared<const fs::path>(candidate.exe);
      for (auto& print : prints) {
        BlockedFingerprint entry{pattern, std::move(print), source, len};
        if (auto other = shared_with(cache, entry, inventory.system_executables_of_len(len, pattern))) {
          VLOG_DEBUG(kLogTarget,
                     "app fingerprints: fingerprint also names an executable the pattern does not; dropped",
                     {"pattern", pattern}, {"exe", candidate.exe.string()}, {"shared_with", other->string()});
          ++report.collisions;
          continue;
        }
        index.insert(std::move(entry));
      }
    }
  }
  report.fingerprints = index.len();
  return {std::move(index), report};
}

FingerprintJudge::FingerprintJudge(SystemCodeCheck system_code, std::shared_ptr<FingerprintStore> store)
    : FingerprintJudge(std::make_shared<SystemCodeVerifier>(std::move(system_code)), std::move(store)) {}

FingerprintJudge::FingerprintJudge(std::shared_ptr<const SignatureVerifier> verifier,
                                   std::shared_ptr<FingerprintStore> store)
    : signers_(verifier ? std::move(verifier) : std::make_shared<const NothingVerifies>()),
      store_(std::move(store)),
      index_(std::make_shared<FingerprintIndex>()) {}

std::vector<Fingerprint> FingerprintJudge::fingerprints_of(const fs::path& path, const fs::path* named,
                                                           const std::set<std::uint64_t>& hash_lengths,
                                                           const std::set<std::uint64_t>& exec_lengths) {
  auto st = regular_file_stat(path);
  if (!st) return {};
  auto id = FileIdentity::of(*st);
  // A running launcher with an application package beside it is that package's application.
  const fs::path package = (named ? *named : path).parent_path() / "resources" / "app.asar";
  if (auto pst = regular_file_stat(package)) {
    auto facts = cache_.facts(FileIdentity::of(*pst), package);
    if (auto* f = std::get_if<Fingerprints>(&facts)) return f->list;
  }
  std::vector<Fingerprint> out;
  auto facts = cache_.facts(id, path);
  if (auto* f = std::get_if<Fingerprints>(&facts)) {
    out = f->list;
  } else if (std::holds_alternative<Unrecognized>(facts) && hash_lengths.contains(id.size)) {
    if (auto c = cache_.content(id, path)) out.push_back(std::move(*c));
  }
  // After the build-id, which costs one read of the headers (kept per file): what the image
  // executes, hashed only at a blocked length and once per file.
  if (!exec_lengths.empty())
    if (auto x = cache_.exec_segments(id, path, &exec_lengths)) out.push_back(std::move(*x));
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
    EmptyInventory none;
    return refresh(list, none);
  }
  auto inventory = build(observed());
  return refresh(list, *inventory);
}

ResolveReport FingerprintJudge::refresh(const std::vector<std::string>& patterns, Inventory& inventory) {
  {
    // Executables seen under a pattern that is no longer blocked are forgotten with it.
    std::lock_guard lock(observed_mutex_);
    std::erase_if(observed_, [&](const auto& entry) {
      return std::find(patterns.begin(), patterns.end(), entry.first) == patterns.end();
    });
  }
  WithObserved inv(inventory, observed());
  auto [resolved, report] = resolve(patterns, inv, cache_);
  auto index = std::make_shared<FingerprintIndex>(std::move(resolved));
  if (store_ && !patterns.empty()) {
    std::vector<Resolved> produced;
    for (const auto& e : index->entries())
      produced.push_back(Resolved{e.pattern, e.fingerprint, e.source->string(), e.len});
    std::vector<std::pair<std::string, Fingerprint>> stale;
    for (auto& [pattern, list] : store_->note_resolution(patterns, produced)) {
      const auto candidates = inv.candidates(pattern);
      // A pattern too broad to fingerprint leaves what it remembers alone.
      if (candidates.size() > kMaxCandidates) continue;
      for (auto& r : list) {
        BlockedFingerprint entry{pattern, r.fingerprint, std::make_shared<const fs::path>(r.source), r.len};
        // A remembered print that a shared runtime the pattern names, or a file of another
        // application, also carries would block more than the application: it is forgotten.
        std::optional<fs::path> carrier;
        std::string_view why;
        std::vector<fs::path> runtimes;
        for (const auto& c : candidates)
          if (c.why) runtimes.push_back(c.exe);
        if ((carrier = shared_with(cache_, entry, runtimes))) {
          why = "a shared runtime the pattern names carries it";
        } else {
          const auto len = r.fingerprint.kind == FingerprintKind::ContentSha256 ? r.fingerprint.len : r.len;
          if ((carrier = shared_with(cache_, entry, inv.system_executables_of_len(len, pattern))))
            why = "a system-installed executable the pattern does not name carries it";
        }
        if (carrier) {
          VLOG_DEBUG(kAxisTarget,
                     "app fingerprints: remembered fingerprint names more than the blocked app; forgotten",
                     {"pattern", pattern}, {"source", r.source}, {"shared_with", carrier->string()},
                     {"why", why});
          stale.emplace_back(pattern, r.fingerprint);
          ++report.collisions;
          continue;
        }
        if (index->insert(std::move(entry))) ++report.remembered;
      }
    }
    store_->forget(stale);
    store_->persist();
  }
  report.fingerprints = index->len();
  std::unique_lock lock(index_mutex_);
  index_ = std::move(index);
  return report;
}

bool FingerprintJudge::is_armed() const {
  std::shared_lock lock(index_mutex_);
  return !index_->empty();
}

Outcome FingerprintJudge::match_executable(const fs::path& exe, const Accept& accept,
                                           const fs::path* contents) {
  std::shared_ptr<const FingerprintIndex> index;
  {
    std::shared_lock lock(index_mutex_);
    index = index_;
  }
  if (index->empty()) return std::monostate{};
  const BlockedFingerprint* hit = nullptr;
  const fs::path& read_from = contents && !contents->empty() ? *contents : exe;
  for (const auto& f : fingerprints_of(read_from, &exe, index->content_lengths(), index->exec_lengths())) {
    if ((hit = index->lookup(f, accept))) break;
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
