// The fingerprint judge: is a running executable a copy of an application a blocked pattern names,
// and if so, must it be ended or spared? A fingerprint alone can over-reach (many applications share
// one runtime), so the judge asks who made the running file: the system's own code is spared, and so
// is a file whose maker cannot be told. It also schedules the refresh of the fingerprint index and
// records the executables the blocker has seen running under a pattern.
//
// Known elsewhere as the macOS fingerprints, where it compares code signatures. This system has
// none: a signer is the system's own code (root-owned, under a system prefix) or unsigned, so the
// running file's class alone decides, and the signer of the file a fingerprint was learned from (which
// tells developers apart there) is not read.
//
// Threads: `judge`, `match_executable` and `observe` run on any thread while the blocker's thread
// refreshes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "daemon/executor/app_fingerprint/axis.h"
#include "daemon/executor/app_fingerprint/signer.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kMaxObservedPerPattern = 16;
inline constexpr std::chrono::seconds kRefreshEvery{300};

inline constexpr std::string_view kSystemCodeReason = "the system's own code";

// The running executable is a copy of a blocked application.
struct Blocked {
  std::string pattern;
  FingerprintKind kind;
  std::string source;
  Signer signer;
};
// A blocked fingerprint matches, but the executable must not be ended.
struct Spared {
  FingerprintHit hit;
  Signer signer;
  std::string_view reason;
};
// None (no blocked fingerprint matches), Blocked or Spared.
using FingerprintOutcome = std::variant<std::monostate, Blocked, Spared>;

// The pattern list of the last refresh and when it ran.
struct RefreshSchedule {
  std::optional<std::vector<std::string>> patterns;
  std::chrono::steady_clock::time_point at{};
};

// A refresh that ran: its report, and whether it differs from the last one.
struct RefreshOutcome {
  ResolveReport report;
  bool changed = false;
};

class ExecutableFingerprints {
 public:
  using InventoryBuilder = std::function<std::unique_ptr<Inventory>(const Observed& observed)>;

  // The judge over `axis`, with `verifier` classifying signers (every match is spared without one).
  static std::shared_ptr<ExecutableFingerprints> over(std::unique_ptr<FingerprintAxis> axis,
                                                      std::shared_ptr<const SignatureVerifier> verifier);
  // The same over an axis that remembers its fingerprints in the store at `store_path`, by the
  // system's day clock.
  static std::shared_ptr<ExecutableFingerprints> remembering(
      std::shared_ptr<const SignatureVerifier> verifier, const fs::path& store_path);

  ExecutableFingerprints(std::unique_ptr<FingerprintAxis> axis,
                         std::shared_ptr<const SignatureVerifier> verifier);
  // The ownership verifier of this system over `system_code`, and an axis remembering in `memory`.
  explicit ExecutableFingerprints(SystemCodeCheck system_code = is_system_code,
                                  std::shared_ptr<FingerprintStore> memory = nullptr);
  ExecutableFingerprints(std::shared_ptr<const SignatureVerifier> verifier,
                         std::shared_ptr<FingerprintStore> memory);
  ExecutableFingerprints(const ExecutableFingerprints&) = delete;
  ExecutableFingerprints& operator=(const ExecutableFingerprints&) = delete;

  // Rebuilds the index for `patterns` when they changed, when an executable was newly observed, or
  // every 300 s; none when not due.
  std::optional<RefreshOutcome> refresh_if_due(const std::vector<std::string>& patterns,
                                               std::chrono::steady_clock::time_point now,
                                               const InventoryBuilder& build_inventory);

  // The judgement of the running executable `exe`. `contents`, when given, is where its bytes are
  // read from (a running process's view of its executable, readable even once the file is gone).
  FingerprintOutcome match_executable(const fs::path& exe, const Accept& accept,
                                      const fs::path* contents = nullptr);
  // The judgement of `running` by the fingerprint of the file `matched` (of kind `kind` only, when
  // given). A spared pattern does not hide another blocked pattern that matches too.
  FingerprintOutcome judge(const fs::path& running, const fs::path& matched,
                           std::optional<FingerprintKind> kind, const Accept& accept,
                           const fs::path* contents = nullptr);
  // Records that `exe` ran under `pattern` (matched by name or path), so its fingerprint is learned;
  // false when the pattern already holds 16 others.
  bool observe(const std::string& pattern, const fs::path& exe);

  FingerprintAxis& axis() { return *axis_; }
  const FingerprintAxis& axis() const { return *axis_; }
  // The number of executables whose signer was looked at so far.
  std::uint64_t signers_verified() const { return signers_.verified(); }

 private:
  std::unique_ptr<FingerprintAxis> axis_;
  SignerCache signers_;
  std::mutex schedule_mutex_;
  RefreshSchedule schedule_;
  std::mutex report_mutex_;
  std::optional<ResolveReport> report_;
  std::atomic<bool> refresh_requested_{false};
};

}  // namespace vantrel_daemon_executor::app_fingerprint
