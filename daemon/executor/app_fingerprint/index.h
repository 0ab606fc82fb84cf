// The index of blocked fingerprints: which files each blocked pattern names (an inventory), the
// fingerprints learned from them, and the match of one file against the index. A fingerprint that a
// file of an application the pattern does not name also carries is dropped, so the index never
// names more than the blocked applications.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "daemon/executor/app_fingerprint/cache.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kMaxCandidates = 32;

// One file an inventory offers for a pattern: an executable or a package file. `why`, when set,
// says the file is a generic launcher or runtime that many unrelated applications share, and what
// the application really consists of; such a file contributes no fingerprint.
struct Candidate {
  fs::path exe;
  std::optional<std::string_view> why;
  bool operator==(const Candidate&) const = default;
};

// Why a web runtime's launcher is not the application: every application on the runtime ships the
// same launcher build, and the package beside it is what makes it one application.
inline constexpr std::string_view kWebRuntimeWhy = "web runtime: the app is its package, not the launcher";

// The files that stand for `exe`: the executable itself, or, when an application package lies beside
// it ("resources/app.asar"), the launcher (a shared runtime) and that package.
std::vector<Candidate> candidates_of(const fs::path& exe);

// Which files a pattern names on this machine, and which belong to programs it does not name.
class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual std::vector<Candidate> candidates(const std::string& pattern) = 0;
  // Files of applications `pattern` does not name, against which a fingerprint of a file of `len`
  // bytes must not collide. An implementation may ignore `len`.
  virtual std::vector<fs::path> system_executables_of_len(std::uint64_t len, const std::string& pattern) = 0;
};

// The inventory when no pattern is blocked: nothing on either side.
class EmptyInventory final : public Inventory {
 public:
  std::vector<Candidate> candidates(const std::string&) override { return {}; }
  std::vector<fs::path> system_executables_of_len(std::uint64_t, const std::string&) override { return {}; }
};

struct BlockedFingerprint {
  std::string pattern;
  Fingerprint fingerprint;
  std::shared_ptr<const fs::path> source;  // the file it was learned from
  std::uint64_t len = 0;
  bool operator==(const BlockedFingerprint& o) const {
    return len == o.len && pattern == o.pattern && fingerprint == o.fingerprint && *source == *o.source;
  }
};

using Accept = std::function<bool(const std::string& pattern)>;

// The blocked fingerprints, by their index key; immutable once built, shared by its readers.
class FingerprintIndex {
 public:
  // Adds `entry` unless an equal one is there already; true when it was added.
  bool insert(BlockedFingerprint entry);
  // The first entry, in insertion order, whose fingerprint admits `f` and whose pattern `accept`
  // allows; none otherwise.
  const BlockedFingerprint* lookup(const Fingerprint& f, const Accept& accept) const;
  // The lengths of the blocked "content-sha256" prints: a file nothing else identifies is hashed
  // only when it has one of them.
  const std::set<std::uint64_t>& content_lengths() const { return content_lengths_; }
  // The same for the "elf-exec-segments" prints: an image's executable segments are hashed only when
  // their length is one of these.
  const std::set<std::uint64_t>& exec_lengths() const { return exec_lengths_; }
  bool holds_kind(FingerprintKind k) const { return kinds_.contains(k); }
  // Every entry, in the order it was added.
  const std::vector<BlockedFingerprint>& entries() const { return entries_; }
  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }

 private:
  std::unordered_map<std::string, std::vector<BlockedFingerprint>> map_;
  std::set<std::uint64_t> content_lengths_;
  std::set<std::uint64_t> exec_lengths_;
  std::set<FingerprintKind> kinds_;
  std::vector<BlockedFingerprint> entries_;
  std::size_t len_ = 0;
};

// The entry of `index` the file at `path` is a copy of: its identity fingerprints looked up in
// order; a file nothing identifies (a script among them) by its content, hashed only when its size
// is a blocked length;
// then an ELF image by what it executes, its executable segments hashed only at a blocked length (a
// copy whose build-id note was changed or stripped runs the same code).
// None for an empty index (the file is not read), a file that is not regular, or no match.
const BlockedFingerprint* match_file(FingerprintCache& cache, const FingerprintIndex& index,
                                     const fs::path& path, const Accept& accept);

// A predicate that accepts every pattern.
const Accept& every_pattern();

// The first file among `others` that carries `entry`'s fingerprint, if any: a one-entry index
// matched against each, so a file is hashed only when it could carry a blocked content print.
std::optional<fs::path> shared_with(FingerprintCache& cache, const BlockedFingerprint& entry,
                                    const std::vector<fs::path>& others);

struct ResolveReport {
  // shared_runtimes: candidates skipped because they are a shared runtime's launcher.
  std::uint64_t fingerprints = 0, shared_runtimes = 0, collisions = 0, too_broad = 0, remembered = 0;
  bool operator==(const ResolveReport&) const = default;
};

// The index of `patterns` (in their order): each pattern's candidates fingerprinted through `cache`,
// keeping only the fingerprints no file of another application carries. A pattern naming more than
// 32 files is not fingerprinted.
std::pair<FingerprintIndex, ResolveReport> resolve(const std::vector<std::string>& patterns,
                                                   Inventory& inventory, FingerprintCache& cache);

}  // namespace vantrel_daemon_executor::app_fingerprint
