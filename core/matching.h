// Whether a host is covered by a host pattern a user or a block list wrote. A pattern is a plain
// host ("example.com", which also covers every subdomain) or a regular expression over the whole
// host. Pure; no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/entry_list.h"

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
bool host_matches_any(std::string_view host, const domain::EntryList& patterns);
bool host_matches_normalized(std::string_view prepared_pattern, std::string_view normalized_host);

// Whether the whole text matches the pattern. Without regular-expression syntax the pattern is
// compared character by character ("." matching any character but a line feed); otherwise it is
// compiled and must match the entire text, as if written ^(?:pattern)$. A pattern that does not
// compile matches nothing.
bool anchored_is_match(std::string_view pattern, std::string_view text);

// True when the pattern holds one of the thirteen characters $ ( ) * + ? [ \ ] ^ { | }.
bool has_regex_syntax(std::string_view pattern);

// The pattern with the Perl classes \w \d \s (and \W \D \S) spelled as their Unicode forms, for the
// regular-expression engine, whose own Perl classes are ASCII-only: \w is Alphabetic, marks, decimal
// digits, connector punctuation and the joiners; \d is \p{Nd}; \s is White_Space. So "\w+\.example"
// covers "bär.example". Every pattern is translated before it is compiled, here and in the helper's
// compiled patterns. Escapes in \Q...\E stay literal. Inside a negated bracket class, \W and \S keep
// their ASCII meaning (the engine has no class intersection to express them).
std::string with_unicode_classes(std::string_view pattern);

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
  // One slot of a flat open-addressed table: a key (0 marks an empty slot) and where the pattern it
  // came from sits in `text_`. Equal keys are verified against the pattern text, so a collision costs a
  // comparison, never a wrong answer.
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct FlatTable {
    std::vector<Slot> slots;
    std::uint64_t mask = 0;
  };
  // Plain patterns of one length in code points whose dots all sit in the first 64 code points:
  // the distinct dot masks (bit i: code point i is "."), in one contiguous run, and their union so
  // that a host with a dot where no pattern of its length has one skips the run altogether.
  struct LengthBucket {
    std::uint64_t any_dots = 0;
    std::vector<std::uint64_t> masks;
  };

  bool any(std::string_view normalized_host, bool ascii) const;
  bool any_suffix(std::string_view host) const;
  bool suffix_in_table(std::uint64_t key, std::string_view suffix) const;
  bool any_literal(std::string_view host, bool ascii) const;
  bool any_expression(std::string_view host) const;
  bool maybe_present(std::uint64_t key) const;

  // Prepared plain patterns, each once, end to end: a hit reads the slot and then the text, with no
  // string object between them.
  std::string text_;
  std::string_view pattern(const Slot& slot) const {
    return std::string_view(text_).substr(slot.offset, slot.length);
  }
  // Plain patterns of letters, digits, "-" and "." only, for the subdomain rule, keyed by a hash
  // that a host's suffixes get in one backward walk.
  FlatTable suffixes_;
  // Byte lengths of those patterns (the last bit: that length or more), so that a host's suffixes
  // of a length no pattern has, a bare top-level domain above all, are never looked up.
  static constexpr std::size_t kLengthSetSize = 256;
  std::uint64_t suffix_lengths_[kLengthSetSize / 64] = {};
  // Plain patterns for the character-by-character rule, keyed by a sum of per-position hashes, so
  // that a host with a group's dot positions masked out is hashed in a few additions.
  FlatTable literals_;
  std::vector<LengthBucket> by_length_;  // index: length in code points
  // A blocked Bloom filter over the keys of both tables, small enough to stay in cache: one
  // 64-byte block per probe, so keys that no pattern has cost no trip to main memory.
  std::vector<std::uint64_t> bloom_;  // 8 words per block
  std::uint64_t bloom_blocks_mask_ = 0;
  // Plain patterns the length index does not take (too long, or a dot beyond code point 64);
  // checked one by one.
  std::vector<std::string> long_literals_;
  std::vector<std::string> expressions_;
  struct Expressions;  // the compiled forms of expressions_
  std::unique_ptr<Expressions> compiled_;
};

}  // namespace vantrel_core::matching
