// The fingerprint side of the app blocker's matching, beside matching by name, identifier and path.
// The axis owns the current index of blocked fingerprints, the fingerprint cache, the optional
// memory of fingerprints across restarts, and the executables the blocker has seen running under
// each pattern. `refresh` rebuilds the index for the current pattern set; `match_executable` matches
// one file against it. The judge (`ExecutableFingerprints`) owns the axis and drives it.
//
// Threads: `match_executable`, `is_armed` and `observed` run on any thread; `refresh` on the blocker's
// thread only. The index lock is held only to take or replace the shared index, never while matching
// or resolving, so a match never waits for a refresh; the observed map's mutex is never held together
// with it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "daemon/executor/app_fingerprint/index.h"
#include "daemon/executor/app_fingerprint/store.h"

namespace vantrel_daemon_executor::app_fingerprint {

// The answer of a match: the matching entry's pattern, the file its fingerprint was learned from, and
// the fingerprint's kind.
struct FingerprintHit {
  std::string pattern;
  std::shared_ptr<const fs::path> source;
  FingerprintKind kind;
};

// Executables seen running under each pattern, in the order they were first seen.
using Observed = std::map<std::string, std::vector<fs::path>>;

// The file that carries a remembered fingerprint besides the blocked application, and why that
// makes the fingerprint name more than the application.
struct CarriedElsewhere {
  fs::path shared_with;
  std::string_view why;
};

class FingerprintAxis {
 public:
  // No memory, an empty index, nothing observed. `memory`, when given, remembers fingerprints across
  // restarts.
  explicit FingerprintAxis(std::shared_ptr<FingerprintStore> memory = nullptr);
  FingerprintAxis(FingerprintCache::Reader reader, std::shared_ptr<FingerprintStore> memory);
  FingerprintAxis(const FingerprintAxis&) = delete;
  FingerprintAxis& operator=(const FingerprintAxis&) = delete;

  // True when the current index is not empty.
  bool is_armed() const;
  // A copy of the observed executables.
  Observed observed() const;
  // The entry the file at `path` is a copy of (a match marks a remembered entry as seen today).
  std::optional<FingerprintHit> match_executable(const fs::path& path, const Accept& accept);
  // Rebuilds the index for `patterns` (sorted, without duplicates) from `inventory`, with the
  // executables observed under each pattern as further candidates, then re-admits the remembered
  // fingerprints the new index lacks unless they are carried elsewhere.
  ResolveReport refresh(const std::vector<std::string>& patterns, Inventory& inventory);

  // The carried-elsewhere test of a remembered fingerprint: first the pattern's candidates that are
  // a shared runtime ("a shared runtime the pattern names carries it"), then the system's files of
  // the fingerprint's length the pattern does not name ("a system-installed executable the pattern
  // does not name carries it").
  static std::optional<CarriedElsewhere> carried_elsewhere(FingerprintCache& cache,
                                                           const BlockedFingerprint& entry,
                                                           const std::vector<Candidate>& candidates,
                                                           Inventory& inventory);

  // The current index (shared: it stays valid while a refresh replaces it).
  std::shared_ptr<const FingerprintIndex> index() const;
  FingerprintCache& cache() { return cache_; }

 private:
  friend class ExecutableFingerprints;  // the only writer of the observed map

  std::shared_ptr<FingerprintStore> memory_;
  FingerprintCache cache_;
  mutable std::shared_mutex index_mutex_;
  std::shared_ptr<const FingerprintIndex> index_;
  mutable std::mutex observed_mutex_;
  Observed observed_;
};

}  // namespace vantrel_daemon_executor::app_fingerprint
