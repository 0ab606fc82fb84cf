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
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel_core::regex_util {

// A set of domain names that is searched with a view, as a URL's or a DNS name's host and each of its
// parent domains are: no string is built per lookup. It also counts its names by their number of
// dots, so a host skips every suffix that no name of the set could equal (a set of two-label names
// costs "www.m.site.example" one probe instead of three).
//
// Laid out flat for block lists of a million names: the names back to back in one buffer (each
// after its length), and an open-addressed table of slots holding part of a name's hash and where
// the name starts. A probe reads a slot, compares the hash parts, and only then the name's bytes:
// two cache misses where a node per name cost three or four, and a third of the memory.
class NameSet {
  struct Slot {
    std::uint32_t tag = 0;  // high bits of the hash, never 0 for a name; 0: free or erased
    std::uint32_t at = 0;   // where the name's length starts in names_; kErased for an erased slot
  };
  static constexpr std::uint32_t kErased = 0xFFFFFFFFu;

 public:
  // Iterates the names in no particular order, each as a view into the set.
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using iterator_concept = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const { return set_->name_at(set_->slots_[index_].at); }
    const_iterator& operator++() {
      ++index_;
      skip_free();
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }

   private:
    friend class NameSet;
    const_iterator(const NameSet* set, std::size_t index) : set_(set), index_(index) { skip_free(); }
    void skip_free() {
      while (index_ < set_->slots_.size() && set_->slots_[index_].tag == 0) ++index_;
    }
    const NameSet* set_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  // Names with this many dots or more share the last count.
  static constexpr std::size_t kDotClasses = 64;

  std::pair<const_iterator, bool> insert(std::string_view name);
  template <class... Args>
  std::pair<const_iterator, bool> emplace(Args&&... args) {
    const std::string name(std::forward<Args>(args)...);
    return insert(std::string_view(name));
  }
  std::size_t erase(std::string_view name);
  void clear();
  // Gives back the room kept for growth; for a set that is built once and then only read.
  void shrink_to_fit();

  bool contains(std::string_view name) const { return find(name, hash_of(name)) != kNone; }
  // Whether some name of the set has `dots` dots (`dots` at or past the last class: some name there).
  bool has_names_with_dots(std::size_t dots) const {
    return (dot_classes_ >> std::min(dots, kDotClasses - 1)) & 1u;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, slots_.size()); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static std::size_t dot_class(std::string_view name);
  static std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>{}(name); }
  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32) | 1u; }
  std::string_view name_at(std::uint32_t at) const {
    std::uint32_t length;
    std::memcpy(&length, names_.data() + at, sizeof length);
    return std::string_view(names_.data() + at + sizeof length, length);
  }
  // The slot holding `name`, or kNone.
  std::size_t find(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) return kNone;
    const std::uint32_t tag = tag_of(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.tag == tag && name_at(s.at) == name) return i;
      if (s.tag == 0 && s.at != kErased) return kNone;
    }
  }
  // A table of `capacity` slots (a power of two) holding the names kept; erased names' bytes go.
  void rebuild(std::size_t capacity);

  std::vector<Slot> slots_;  // empty, or a power of two long and never more than 3/4 taken
  std::vector<char> names_;
  std::size_t size_ = 0;
  std::size_t erased_ = 0;   // erased slots, which probes step over until the next rebuild
  std::size_t garbage_ = 0;  // bytes of erased names still in names_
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

}  // namespace vantrel_core::regex_util
