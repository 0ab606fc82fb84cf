// The fingerprint judge: is a running executable a copy of an application a blocked pattern names,
// and if so, must it be ended or spared? It learns the fingerprints of each pattern's executables
// (from the installed applications and from executables seen running under the pattern), drops those
// that another, unrelated program also carries, and spares the system's own code: a fingerprint
// alone never ends a program the system installed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <variant>

#include "daemon/executor/app_fingerprint/cache.h"
#include "daemon/executor/app_fingerprint/signer.h"
#include "daemon/executor/app_fingerprint/store.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kMaxCandidates = 32;
inline constexpr std::size_t kMaxObservedPerPattern = 16;
inline constexpr std::chrono::seconds kRefreshEvery{300};

// Which files a pattern names on this machine, and which belong to programs it does not name.
class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual std::vector<fs::path> candidates(const std::string& pattern) = 0;
  virtual std::vector<fs::path> others(const std::string& pattern) = 0;
};

struct BlockedFingerprint {
  std::string pattern;
  Fingerprint fingerprint;
  std::shared_ptr<const fs::path> source;  // the file it was learned from
  std::uint64_t len = 0;
};

struct Blocked {
  std::string pattern;
  FingerprintKind kind;
  std::string source;
  Signer signer;
};
struct Spared {
  std::string pattern;
  FingerprintKind kind;
  std::string source;
  Signer signer;
  std::string_view reason;
};
using Outcome = std::variant<std::monostate, Blocked, Spared>;

inline constexpr std::string_view kSystemCodeReason = "the system's own code";

struct ResolveReport {
  // shared_runtimes: executables that are a shared runtime's launcher, known by their package.
  std::uint64_t fingerprints = 0, shared_runtimes = 0, collisions = 0, too_broad = 0, remembered = 0;
  bool operator==(const ResolveReport&) const = default;
};

class FingerprintJudge {
 public:
  using Accept = std::function<bool(const std::string& pattern)>;
  using InventoryBuilder =
      std::function<std::unique_ptr<Inventory>(const std::map<std::string, std::vector<fs::path>>& observed)>;

  explicit FingerprintJudge(SystemCodeCheck system_code = is_system_code,
                            std::shared_ptr<FingerprintStore> store = nullptr);
  FingerprintJudge(std::shared_ptr<const SignatureVerifier> verifier,
                   std::shared_ptr<FingerprintStore> store);

  // Rebuilds the index for `patterns` when they changed, when an executable was newly observed, or
  // every 300 s; none when not due.
  std::optional<ResolveReport> refresh_if_due(const std::vector<std::string>& patterns,
                                              std::chrono::steady_clock::time_point now,
                                              const InventoryBuilder& build);
  ResolveReport refresh(const std::vector<std::string>& patterns, Inventory& inventory);

  bool is_armed() const;
  // `contents`, when given, is where the running executable's bytes are read from (see signer_of).
  Outcome match_executable(const fs::path& exe, const Accept& accept, const fs::path* contents = nullptr);
  // Records that `exe` ran under `pattern` (matched by name or path), so its fingerprint is learned.
  bool observe(const std::string& pattern, const fs::path& exe);
  std::map<std::string, std::vector<fs::path>> observed() const;

  FingerprintCache& cache() { return cache_; }
  // The number of executables whose signer was looked at so far.
  std::uint64_t signers_verified() const { return signers_.verified(); }

 private:
  struct Index {
    std::unordered_map<std::string, std::vector<BlockedFingerprint>> map;
    // The lengths of the blocked "content-sha256" prints: a file nothing else identifies is hashed
    // only when it has one of them.
    std::set<std::uint64_t> content_lengths;
    // The same for the "elf-exec-segments" prints: an image's executable segments are hashed only when
    // their length is one of these.
    std::set<std::uint64_t> exec_lengths;
  };
  // The prints of the file at `path`; `named`, when given, is the path the file is known by (a
  // running process's executable read through /proc), beside which its package is looked for. A
  // file nothing else identifies gives its content hash, when its length is in `hash_lengths` (any
  // length when none is given); an ELF image (not a shared runtime's launcher) also the hash of its
  // executable segments, when their length is in `exec_lengths` (any length when none is given).
  std::vector<Fingerprint> fingerprints_of(const fs::path& path, std::uint64_t* len,
                                           const fs::path* named = nullptr, bool* from_package = nullptr,
                                           const std::set<std::uint64_t>* hash_lengths = nullptr,
                                           const std::set<std::uint64_t>* exec_lengths = nullptr);
  const BlockedFingerprint* lookup(const Index& index, const Fingerprint& f, const Accept& accept) const;

  SignerCache signers_;
  std::shared_ptr<FingerprintStore> store_;
  FingerprintCache cache_;
  mutable std::shared_mutex index_mutex_;
  std::shared_ptr<const Index> index_;
  mutable std::mutex observed_mutex_;
  std::map<std::string, std::vector<fs::path>> observed_;
  std::atomic<bool> refresh_requested_{false};
  std::mutex schedule_mutex_;
  std::optional<std::vector<std::string>> last_patterns_;
  std::chrono::steady_clock::time_point last_at_{};
};

}  // namespace vantrel_daemon_executor::app_fingerprint
