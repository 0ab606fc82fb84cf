// Whether a host is covered by a host pattern a user or a block list wrote. A pattern is a plain
// host ("example.com", which also covers every subdomain) or a regular expression over the whole
// host. Pure; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel_core::matching {

// Memory a single pattern's compiled expression may use, and a whole compiled pattern set.
inline constexpr std::int64_t kPatternMaxMem = 8 << 20;
inline constexpr std::int64_t kPatternSetMaxMem = 64 << 20;

// Lower-cases and trims the host, drops a user part, an IPv6 literal's brackets and a port, and
// strips trailing dots. May give the empty text.
std::string normalize_host(std::string_view host);

// Trimmed (Unicode white space) and fully lower-cased; nothing else.
std::string prepare_pattern(std::string_view pattern);

bool host_matches(std::string_view pattern, std::string_view host);
bool host_matches_any(std::string_view host, const std::vector<std::string>& patterns);
bool host_matches_normalized(std::string_view prepared_pattern, std::string_view normalized_host);

// Whether the whole text matches the pattern. Without regular-expression syntax the pattern is
// compared character by character ("." matching any character but a line feed); otherwise it is
// compiled and must match the entire text, as if written ^(?:pattern)$. A pattern that does not
// compile matches nothing.
bool anchored_is_match(std::string_view pattern, std::string_view text);

// True when the pattern holds one of the thirteen characters $ ( ) * + ? [ \ ] ^ { | }.
bool has_regex_syntax(std::string_view pattern);

// A list of host patterns prepared once, answering exactly what host_matches_any answers for the
// same list, without walking the list: plain patterns are indexed by length and dot positions and
// by suffix, expressions are compiled into one anchored set. Immutable after construction, so
// any number of threads may call `matches` at once.
class HostMatcher {
 public:
  explicit HostMatcher(const std::vector<std::string>& patterns);
  ~HostMatcher();
  HostMatcher(const HostMatcher&) = delete;
  HostMatcher& operator=(const HostMatcher&) = delete;

  bool matches(std::string_view host) const;
  bool matches_normalized(std::string_view normalized_host) const;

 private:
  struct DotGroup {
    std::uint64_t dots = 0;  // bit i: code point i of the pattern is "."
    std::unordered_set<std::u32string> patterns;
  };
  // Plain patterns whose dots are all within the first 64 code points, by length in code points;
  // the masks sit in their own array so that finding the groups a host can match scans one
  // contiguous run of words.
  struct LengthBucket {
    std::vector<std::uint64_t> masks;
    std::vector<DotGroup> groups;
  };
  std::unordered_map<std::size_t, LengthBucket> by_length_;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Plain patterns of letters, digits, "-" and "." only, for the subdomain rule.
  std::unordered_set<std::string, TextHash, std::equal_to<>> suffixes_;
  // Hashes of `suffixes_` in one flat open-addressed table: most probes of a host's suffixes are
  // misses, and this answers them with one cache line instead of a bucket walk.
  std::vector<std::uint64_t> suffix_hashes_;
  std::uint64_t suffix_mask_ = 0;
  // A blocked Bloom filter over the same hashes, small enough to stay in cache: one 64-byte block
  // per probe, so a host's suffixes that no pattern names cost no trip to main memory.
  std::vector<std::uint64_t> bloom_;  // 8 words per block
  std::uint64_t bloom_blocks_mask_ = 0;
  bool maybe_suffix(std::string_view s) const;
  // Plain patterns too long for the dot index; checked one by one.
  std::vector<std::string> long_literals_;
  std::vector<std::string> expressions_;
  struct Expressions;  // the compiled forms of expressions_
  std::unique_ptr<Expressions> compiled_;
};

}  // namespace vantrel_core::matching
