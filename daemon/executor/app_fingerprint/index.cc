#include "daemon/executor/app_fingerprint/index.h"

#include <algorithm>
#include <set>

#include "daemon/executor/app_fingerprint/asar.h"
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

// A file nothing names but its bytes: one no reader recognizes, and one that is no program or
// package at all (a script, or any text an interpreter reads). A copy of it under any name, a link
// to it, or its text read from a descriptor is the same file; a changed text is another one.
bool known_by_content(const FileFacts& facts) {
  if (std::holds_alternative<Unrecognized>(facts)) return true;
  const auto* n = std::get_if<NotApplicable>(&facts);
  return n && n->reason == kNotAppPackage;
}

}  // namespace

const Accept& every_pattern() {
  static const Accept all = [](const std::string&) { return true; };
  return all;
}

std::optional<fs::path> shared_with(FingerprintCache& cache, const BlockedFingerprint& entry,
                                    const std::vector<fs::path>& others) {
  FingerprintIndex alone;
  alone.insert(entry);
  for (const auto& other : others)
    if (match_file(cache, alone, other, every_pattern())) return other;
  return std::nullopt;
}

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
  } else if (known_by_content(facts) && index.content_lengths().contains(id.size)) {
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
        } else if (known_by_content(facts)) {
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

}  // namespace vantrel_daemon_executor::app_fingerprint
