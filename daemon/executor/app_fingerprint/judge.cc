#include "daemon/executor/app_fingerprint/judge.h"

#include <algorithm>

namespace vantrel_daemon_executor::app_fingerprint {

std::shared_ptr<ExecutableFingerprints> ExecutableFingerprints::over(
    std::unique_ptr<FingerprintAxis> axis, std::shared_ptr<const SignatureVerifier> verifier) {
  return std::make_shared<ExecutableFingerprints>(std::move(axis), std::move(verifier));
}

std::shared_ptr<ExecutableFingerprints> ExecutableFingerprints::remembering(
    std::shared_ptr<const SignatureVerifier> verifier, const fs::path& store_path) {
  auto memory = std::make_shared<FingerprintStore>(store_path, FingerprintStore::system_day);
  return over(std::make_unique<FingerprintAxis>(std::move(memory)), std::move(verifier));
}

ExecutableFingerprints::ExecutableFingerprints(std::unique_ptr<FingerprintAxis> axis,
                                               std::shared_ptr<const SignatureVerifier> verifier)
    : axis_(axis ? std::move(axis) : std::make_unique<FingerprintAxis>()),
      signers_(verifier ? std::move(verifier) : std::make_shared<const NothingVerifies>()) {}

ExecutableFingerprints::ExecutableFingerprints(SystemCodeCheck system_code,
                                               std::shared_ptr<FingerprintStore> memory)
    : ExecutableFingerprints(std::make_shared<SystemCodeVerifier>(std::move(system_code)),
                             std::move(memory)) {}

ExecutableFingerprints::ExecutableFingerprints(std::shared_ptr<const SignatureVerifier> verifier,
                                               std::shared_ptr<FingerprintStore> memory)
    : ExecutableFingerprints(std::make_unique<FingerprintAxis>(std::move(memory)), std::move(verifier)) {}

std::optional<RefreshOutcome> ExecutableFingerprints::refresh_if_due(
    const std::vector<std::string>& patterns, std::chrono::steady_clock::time_point now,
    const InventoryBuilder& build_inventory) {
  std::vector<std::string> list = patterns;
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  const bool requested = refresh_requested_.exchange(false);
  {
    std::lock_guard lock(schedule_mutex_);
    const bool same = schedule_.patterns == list;
    const bool recent = now - schedule_.at < kRefreshEvery;
    if (same && !requested && (list.empty() || recent)) return std::nullopt;
    schedule_ = RefreshSchedule{list, now};
  }
  ResolveReport report;
  if (list.empty()) {
    EmptyInventory none;
    report = axis_->refresh(list, none);
  } else {
    auto inventory = build_inventory(axis_->observed());
    report = axis_->refresh(list, *inventory);
  }
  std::lock_guard lock(report_mutex_);
  // Changed: the first report, or one whose counters differ from the last.
  const bool changed = !report_ || *report_ != report;
  report_ = report;
  return RefreshOutcome{report, changed};
}

FingerprintOutcome ExecutableFingerprints::judge(const fs::path& running, const fs::path& matched,
                                                 std::optional<FingerprintKind> kind, const Accept& accept,
                                                 const fs::path* contents) {
  auto of_kind = [&](const std::optional<FingerprintHit>& h) { return h && (!kind || h->kind == *kind); };
  auto hit = axis_->match_executable(matched, accept);
  if (!of_kind(hit)) return std::monostate{};
  // Whoever made the running file decides; the file the fingerprint was learned from does not.
  const Signer run = signers_.signer_of(running, contents);
  if (auto* u = std::get_if<Undetermined>(&run)) return Spared{std::move(*hit), run, u->reason};
  std::vector<std::string> spared;
  std::optional<Spared> first;
  for (;;) {
    if (!std::holds_alternative<SystemCode>(run))
      return Blocked{hit->pattern, hit->kind, hit->source->string(), run};
    spared.push_back(hit->pattern);
    if (!first) first = Spared{*hit, run, kSystemCodeReason};
    // A spared pattern does not hide another one whose fingerprint the file carries too.
    hit = axis_->match_executable(matched, [&](const std::string& pattern) {
      return accept(pattern) && std::find(spared.begin(), spared.end(), pattern) == spared.end();
    });
    if (!of_kind(hit)) return std::move(*first);
  }
}

FingerprintOutcome ExecutableFingerprints::match_executable(const fs::path& exe, const Accept& accept,
                                                            const fs::path* contents) {
  if (!axis_->is_armed()) return std::monostate{};
  // A running launcher with an application package beside it is that package's application: the
  // package is judged in its place, since every application on the runtime ships the same launcher.
  const fs::path package = exe.parent_path() / "resources" / "app.asar";
  if (auto st = regular_file_stat(package)) {
    auto facts = axis_->cache().facts(FileIdentity::of(*st), package);
    if (std::holds_alternative<Fingerprints>(facts))
      return judge(exe, package, FingerprintKind::ElectronPackage, accept, contents);
  }
  const fs::path& read_from = contents && !contents->empty() ? *contents : exe;
  return judge(exe, read_from, std::nullopt, accept, contents);
}

bool ExecutableFingerprints::observe(const std::string& pattern, const fs::path& exe) {
  auto& axis = *axis_;
  std::lock_guard lock(axis.observed_mutex_);
  auto& list = axis.observed_[pattern];
  if (std::find(list.begin(), list.end(), exe) != list.end()) return true;
  if (list.size() >= kMaxObservedPerPattern) return false;
  list.push_back(exe);
  refresh_requested_ = true;
  return true;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
