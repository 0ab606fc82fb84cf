// The compiled blocked-name and blocked-URL patterns: domain literals in hash sets, and the
// regular-expression entries compiled into one anchored alternation (or, when that cannot be built,
// one expression per entry within a single shared memory budget).
//
// No lock of its own: the owner keeps an instance behind a read-write lock, or builds a new one
// aside and swaps it in. Compiled expressions are shared, immutable and usable from many threads.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel_daemon_executor::regex_util {

// A set of domain names that is searched with a view, as a URL's or a DNS name's host and each of its
// parent domains are: no string is built per lookup. It also counts its names by their number of
// dots, so a host skips every suffix that no name of the set could equal (a set of two-label names
// costs "www.m.site.example" one probe instead of three).
class NameSet {
  // The set keeps each name's hash beside it, so a probe compares hashes before it reads a name's
  // bytes (libstdc++ keeps them for a hash that is not declared noexcept).
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

 public:
  using value_type = std::string;
  using const_iterator = Set::const_iterator;
  using iterator = const_iterator;

  // Names with this many dots or more share the last count.
  static constexpr std::size_t kDotClasses = 64;

  std::pair<const_iterator, bool> insert(std::string name);
  template <class... Args>
  std::pair<const_iterator, bool> emplace(Args&&... args) {
    return insert(std::string(std::forward<Args>(args)...));
  }
  std::size_t erase(std::string_view name);
  void clear();

  bool contains(std::string_view name) const { return set_.find(name) != set_.end(); }
  // Whether some name of the set has `dots` dots (`dots` at or past the last class: some name there).
  bool has_names_with_dots(std::size_t dots) const {
    return (dot_classes_ >> std::min(dots, kDotClasses - 1)) & 1u;
  }
  std::size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  const_iterator begin() const { return set_.begin(); }
  const_iterator end() const { return set_.end(); }

 private:
  static std::size_t dot_class(std::string_view name);

  Set set_;
  std::array<std::uint32_t, kDotClasses> per_class_{};
  std::uint64_t dot_classes_ = 0;  // bit i: per_class_[i] > 0
};

// The memory limit of one combined expression, and the whole budget of the per-entry fallback.
inline constexpr int64_t kRegexMemoryBudget = 64ll * 1024 * 1024;
// The smallest slice of that budget one entry of the fallback gets.
inline constexpr int64_t kMinSeparateSlice = 64ll * 1024;

struct CompiledAlternation {
  // Exactly one of the two is used: `combined` when set, else `separate`.
  std::shared_ptr<const RE2> combined;
  std::vector<std::shared_ptr<const RE2>> separate;

  bool matches(std::string_view text) const;
};

// Compiles the fragments that parse into one whole-text alternation "^(?:(?:a)|(?:b))$"; when that
// exceeds the memory limit, one "^(?:f)$" per fragment sharing one budget. None when nothing compiled.
std::optional<CompiledAlternation> build_alternation(const std::vector<std::string>& fragments);

// True when the host (trailing dots removed, ASCII lowered) or one of its parent domains is in the
// set. IPv4 dotted quads match only whole. Allocates nothing for a host of up to 255 bytes.
bool host_matches_domain_literals(std::string_view host, const NameSet& set);

// Case-insensitive whole-text match of one pattern, "^(?:pattern)$", compiled once per pattern
// (process-wide cache of at most 4096 patterns). Empty pattern or text: false.
bool anchored_is_match_ci(std::string_view pattern, std::string_view text);

// A short, fixed name of why the engine refused an expression ("missing closing )", "pattern too
// large", ...). Unlike RE2's own error text it never quotes the pattern.
std::string_view failure_kind(RE2::ErrorCode code);

// Which list a refused pattern came from; each has its own warning text and its own once-only set.
enum class PatternList {
  BlockedNames,  // "Blacklist regex skipped (compile error)"
  Apps,          // "App block pattern skipped (compile error)": the app blocker's patterns
};

// Logs a pattern that was left out, once per pattern and list for the life of the process. A pattern
// is text the user typed, often a site's or an app's name, so the WARN line (which reaches the console,
// the developer log and the exporters at their default levels) carries only its position in its list
// (when it has one), its length in bytes and `kind`; the pattern and the engine's `detail` (which
// quotes it) go to a DEBUG line, which the default filters never let out of the process.
void warn_refused_pattern_once(PatternList list, std::string_view pattern,
                               std::optional<std::size_t> position, std::string_view kind,
                               std::string_view detail);
// warn_refused_pattern_once for the blocked-name list.
void warn_bad_pattern_once(std::string_view pattern, std::optional<std::size_t> position,
                           std::string_view kind, std::string_view detail);

class CompiledBlockedPatterns {
 public:
  CompiledBlockedPatterns() = default;

  // Splits the compound at its bars and adds the entries (blocking, not priority).
  void add_pipe_compound(std::string_view compound);
  // Adds several compounds and compiles once at the end.
  void add_pipe_compounds(const std::vector<std::string>& compounds);
  void ingest_fragments(const std::vector<std::string>& entries, bool remove, bool priority);
  void replace_pipe_compounds(std::string_view priority_compound, std::string_view blocked_compound,
                              std::string_view exception_compound);
  void clear();

  bool matches_url(std::string_view url) const;
  bool matches_qname(std::string_view name) const;

  const std::vector<std::string>& blocked_regex_sources() const { return blocked_regex_sources_; }
  const std::vector<std::string>& blocked_prefix_fragments() const { return blocked_prefix_fragments_; }
  const std::vector<std::string>& exception_regex_sources() const { return exception_regex_sources_; }
  const std::vector<std::string>& exception_prefix_fragments() const { return exception_prefix_fragments_; }
  const NameSet& blocked_domain_set() const { return blocked_domain_set_; }
  const NameSet& priority_domain_set() const { return priority_domain_set_; }
  const NameSet& exception_domain_set() const { return exception_domain_set_; }

 private:
  void ingest_one(std::string_view raw, bool remove, bool priority);
  void rebuild_blocked();

  std::optional<CompiledAlternation> blocked_regex_;
  std::optional<CompiledAlternation> blocked_prefix_;
  std::optional<CompiledAlternation> exception_regex_;
  std::optional<CompiledAlternation> exception_prefix_;
  std::vector<std::string> blocked_regex_sources_;
  std::vector<std::string> blocked_prefix_fragments_;
  std::vector<std::string> exception_regex_sources_;
  std::vector<std::string> exception_prefix_fragments_;
  NameSet blocked_domain_set_;
  NameSet priority_domain_set_;
  NameSet exception_domain_set_;
};

}  // namespace vantrel_daemon_executor::regex_util
