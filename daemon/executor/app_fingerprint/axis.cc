#include "daemon/executor/app_fingerprint/axis.h"

#include <algorithm>
#include <set>

#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_executor::app_fingerprint {
namespace {

constexpr std::string_view kAxisTarget = "vantrel_daemon_executor::app_fingerprint::axis";

// The inventory the axis resolves against: the given one, with the executables seen running under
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

}  // namespace

FingerprintAxis::FingerprintAxis(std::shared_ptr<FingerprintStore> memory)
    : memory_(std::move(memory)), index_(std::make_shared<FingerprintIndex>()) {}

FingerprintAxis::FingerprintAxis(FingerprintCache::Reader reader, std::shared_ptr<FingerprintStore> memory)
    : memory_(std::move(memory)), cache_(std::move(reader)), index_(std::make_shared<FingerprintIndex>()) {}

std::shared_ptr<const FingerprintIndex> FingerprintAxis::index() const {
  std::shared_lock lock(index_mutex_);
  return index_;
}

bool FingerprintAxis::is_armed() const {
  return !index()->empty();
}

Observed FingerprintAxis::observed() const {
  std::lock_guard lock(observed_mutex_);
  return observed_;
}

std::optional<FingerprintHit> FingerprintAxis::match_executable(const fs::path& path, const Accept& accept) {
  const auto current = index();
  const BlockedFingerprint* entry = match_file(cache_, *current, path, accept);
  if (!entry) return std::nullopt;
  if (memory_) memory_->touch(entry->pattern, entry->fingerprint);
  return FingerprintHit{entry->pattern, entry->source, entry->fingerprint.kind};
}

std::optional<CarriedElsewhere> FingerprintAxis::carried_elsewhere(FingerprintCache& cache,
                                                                   const BlockedFingerprint& entry,
                                                                   const std::vector<Candidate>& candidates,
                                                                   Inventory& inventory) {
  std::vector<fs::path> runtimes;
  for (const auto& c : candidates)
    if (c.why) runtimes.push_back(c.exe);
  if (auto carrier = shared_with(cache, entry, runtimes))
    return CarriedElsewhere{std::move(*carrier), "a shared runtime the pattern names carries it"};
  const auto len =
      entry.fingerprint.kind == FingerprintKind::ContentSha256 ? entry.fingerprint.len : entry.len;
  if (auto carrier = shared_with(cache, entry, inventory.system_executables_of_len(len, entry.pattern)))
    return CarriedElsewhere{std::move(*carrier),
                            "a system-installed executable the pattern does not name carries it"};
  return std::nullopt;
}

ResolveReport FingerprintAxis::refresh(const std::vector<std::string>& patterns, Inventory& inventory) {
  {
    // Executables seen under a pattern that is no longer blocked are forgotten with it.
    std::lock_guard lock(observed_mutex_);
    std::erase_if(observed_, [&](const auto& entry) {
      return std::find(patterns.begin(), patterns.end(), entry.first) == patterns.end();
    });
  }
  // This system's inventory knows only the installed applications; the executables observed under
  // each pattern join it here.
  WithObserved inv(inventory, observed());
  auto [resolved, report] = resolve(patterns, inv, cache_);
  auto next = std::make_shared<FingerprintIndex>(std::move(resolved));
  if (memory_ && !patterns.empty()) {
    std::vector<Resolved> produced;
    for (const auto& e : next->entries())
      produced.push_back(Resolved{e.pattern, e.fingerprint, e.source->string(), e.len});
    std::vector<std::pair<std::string, Fingerprint>> forget;
    for (auto& [pattern, list] : memory_->note_resolution(patterns, produced)) {
      const auto candidates = inv.candidates(pattern);
      // A pattern too broad to fingerprint leaves what it remembers alone.
      if (candidates.size() > kMaxCandidates) continue;
      for (auto& r : list) {
        BlockedFingerprint entry{pattern, r.fingerprint, std::make_shared<const fs::path>(r.source), r.len};
        // A remembered print that a shared runtime the pattern names, or a file of another
        // application, also carries would block more than the application: it is forgotten.
        if (auto carried = carried_elsewhere(cache_, entry, candidates, inv)) {
          VLOG_DEBUG(kAxisTarget,
                     "app fingerprints: remembered fingerprint names more than the blocked app; forgotten",
                     {"pattern", pattern}, {"source", r.source},
                     {"shared_with", carried->shared_with.string()}, {"why", carried->why});
          forget.emplace_back(pattern, r.fingerprint);
          ++report.collisions;
          continue;
        }
        if (next->insert(std::move(entry))) ++report.remembered;
      }
    }
    memory_->forget(forget);
    memory_->persist();
  }
  report.fingerprints = next->len();
  std::unique_lock lock(index_mutex_);
  index_ = std::move(next);
  return report;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
