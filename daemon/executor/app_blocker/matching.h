// How a blocked-application pattern names an application: by its identifier, its name, or its
// executable's path, literally or as a regular expression over the whole text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/executor/app_fingerprint/fingerprint.h"
#include "shared/daemon_shared/location.h"

namespace vantrel_daemon_executor::app_blocker {

enum class MatchAxis { Path, Name, Package, Fingerprint };
std::string_view axis_label(MatchAxis a);  // "path", "name", "package", "fingerprint"

// A caught disguised copy: the report, the file it is a copy of and the fingerprint kind that told.
struct CaughtDisguise {
  vantrel_daemon_shared::disguise::DisguiseEvent event;
  std::string copy_of;
  app_fingerprint::FingerprintKind kind = app_fingerprint::FingerprintKind::ElfBuildId;
};

struct AppMatch {
  std::string pattern;
  MatchAxis axis = MatchAxis::Path;
  // For a fingerprint match: the kind and the file the blocked fingerprint was learned from.
  std::optional<app_fingerprint::FingerprintKind> kind;
  std::string source;
  bool operator==(const AppMatch&) const = default;

  // The disguise this match reveals in `executable`, caught at `now_ms`: none unless it matched by
  // fingerprint and the executable is not part of the blocked application's own installation.
  std::optional<CaughtDisguise> disguise(std::string_view executable, std::int64_t now_ms) const;
};

// Whether the pattern holds one of $ ( ) * + . ? [ \ ] ^ { | }.
bool pattern_has_regex_syntax(std::string_view pattern);

// Whether the whole text matches the pattern, compiled as ^(?:pattern)$ (so "a|b" names "a" and "b",
// not every text that begins with "a"). Case-sensitive. A pattern that does not compile matches
// nothing and is warned about once.
bool anchored_is_match(std::string_view pattern, std::string_view text);

// The axis on which `pattern` names an application with this identifier, name and paths, or none.
std::optional<MatchAxis> pattern_match_axis(std::string_view pattern, std::string_view app_id,
                                            std::optional<std::string_view> name,
                                            const std::vector<std::string>& paths);

// The first pattern that names `path` alone, or whose root holds it.
std::optional<AppMatch> path_match(std::string_view path, const std::vector<std::string>& patterns,
                                   const std::vector<std::pair<std::string, std::string>>& roots);

// A quick test, built once per set of patterns, of whether any of them could name a path: every regular
// expression in one automaton, the literals by substring search. A false answer is exact; a true one
// is followed by path_match for the first pattern in order.
class PathPrefilter {
 public:
  explicit PathPrefilter(const std::vector<std::string>& patterns);
  ~PathPrefilter();
  PathPrefilter(const PathPrefilter&) = delete;
  PathPrefilter& operator=(const PathPrefilter&) = delete;
  bool may_match(std::string_view path) const;

 private:
  struct Set;
  std::vector<std::string> literals_;
  std::unique_ptr<Set> set_;
  bool always_ = false;  // the automaton could not be built
};

// An application rule's legs: split at the bars outside groups, classes and escapes.
std::vector<std::string_view> app_rule_legs(std::string_view rule);

}  // namespace vantrel_daemon_executor::app_blocker
