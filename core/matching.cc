#include "core/matching.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::matching {
namespace {

constexpr std::string_view kMeta = "$()*+?[\\]^{|}";

re2::RE2::Options pattern_options(std::int64_t max_mem) {
  re2::RE2::Options o;
  o.set_max_mem(max_mem);
  o.set_log_errors(false);
  return o;
}

bool allowed_in_host_pattern(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    const char32_t c = text::next_code_point(pattern, i);
    if (c != U'-' && c != U'.' && !text::is_alphanumeric(c)) return false;
  }
  return true;
}

bool literal_match(std::string_view pattern, std::string_view text) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < pattern.size() && j < text.size()) {
    const char32_t p = text::next_code_point(pattern, i);
    const char32_t t = text::next_code_point(text, j);
    if (p == U'.' ? t == U'\n' : p != t) return false;
  }
  return i == pattern.size() && j == text.size();
}

bool regex_full_match(std::string_view pattern, std::string_view text) {
  const std::string unicode = with_unicode_classes(pattern);
  re2::RE2 re(re2::StringPiece(unicode.data(), unicode.size()), pattern_options(kPatternMaxMem));
  if (!re.ok()) return false;
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The subdomain rule: equal, or a suffix just after a ".".
bool suffix_rule(std::string_view pattern, std::string_view host) {
  if (pattern.size() == host.size()) return pattern == host;
  return text::ends_with_dot_boundary(host, pattern);
}

// Steps of normalize_host after trimming and lower-casing. Each only drops text at an end, so the
// result is a view into `s`.
std::string_view cut_authority(std::string_view s) {
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string_view::npos && close >= 2) return s.substr(1, close - 1);
  } else {
    const auto colon = s.find(':');
    if (colon != std::string_view::npos && s.find(':', colon + 1) == std::string_view::npos &&
        colon + 1 < s.size()) {
      bool digits = true;
      for (std::size_t i = colon + 1; i < s.size(); ++i) digits = digits && s[i] >= '0' && s[i] <= '9';
      if (digits) s = s.substr(0, colon);
    }
  }
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any < 0x80;
}

// White_Space among the ASCII characters, taken from the Unicode tables so that the fast path
// trims exactly what the general one does.
const std::array<bool, 128>& ascii_white_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = vantrel_runtime::is_white_space(c);
    return t;
  }();
  return table;
}

// The suffix key is FNV-1a taken from the last byte backwards, so that one walk from the end of a
// host yields the key of every suffix on the way; `finish` spreads it over the table.
constexpr std::uint64_t kFnvBasis = 1469598103934665603ULL;
inline std::uint64_t fnv_step(std::uint64_t h, unsigned char c) {
  return (h ^ c) * 1099511628211ULL;
}
inline std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}
std::uint64_t suffix_key(std::string_view s) {
  std::uint64_t h = kFnvBasis;
  for (std::size_t j = s.size(); j-- > 0;) h = fnv_step(h, static_cast<unsigned char>(s[j]));
  return finish(h);
}

// The literal key is a sum over positions, so setting the characters at some positions to "."
// changes it by the sum of those positions' differences.
inline std::uint64_t cell(std::size_t pos, char32_t c) {
  std::uint64_t x = (static_cast<std::uint64_t>(pos) << 32) | c;
  x *= 0x9e3779b97f4a7c15ULL;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 32;
  return x;
}
inline std::uint64_t literal_slot_key(std::uint64_t sum) {
  // Mixed again so that the slot and the filter bits do not follow the low bits of a plain sum.
  return finish(sum ^ 0x5851f42d4c957f2dULL);
}

// Plain patterns longer than this many code points are checked one by one; no host name comes
// near it.
constexpr std::size_t kMaxIndexedLength = 1024;
// Hosts up to this many bytes are normalised in a buffer on the stack.
constexpr std::size_t kFastHostBytes = 512;

}  // namespace

bool has_regex_syntax(std::string_view pattern) {
  return pattern.find_first_of(kMeta) != std::string_view::npos;
}

namespace {

// Class bodies (without brackets) of the Unicode forms. Alphabetic is the letters, letter numbers and
// marks plus its few other members (circled and squared Latin letters).
constexpr std::string_view kWordBody =
    "\\p{L}\\p{M}\\p{Nd}\\p{Nl}\\p{Pc}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";
constexpr std::string_view kSpaceBody =
    "\\x{9}-\\x{D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}";

// Copies the escape at pattern[i] (a backslash) to `out`, advancing `i` past it, with \p{..}, \x{..}
// and friends kept whole so their braces are not read as pattern text.
void copy_escape(std::string_view pattern, std::size_t& i, std::string& out) {
  out += pattern.substr(i, 2);
  const char kind = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
  i += 2;
  if ((kind == 'p' || kind == 'P' || kind == 'x') && i < pattern.size() && pattern[i] == '{') {
    const std::size_t close = pattern.find('}', i);
    const std::size_t end = close == std::string_view::npos ? pattern.size() : close + 1;
    out += pattern.substr(i, end - i);
    i = end;
  }
}

// Translates one bracket class starting at pattern[i] ("["), advancing `i` past its "]".
void translate_class(std::string_view pattern, std::size_t& i, std::string& out) {
  const std::size_t start = i;
  ++i;
  const bool negated = i < pattern.size() && pattern[i] == '^';
  if (negated) ++i;
  std::string body;
  std::vector<std::string_view> complements;  // \W and \S met in a positive class
  bool first = true;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == ']' && !first) break;
    first = false;
    if (c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {  // [:alpha:]
      const std::size_t close = pattern.find(":]", i + 2);
      const std::size_t end = close == std::string_view::npos ? pattern.size() : close + 2;
      body += pattern.substr(i, end - i);
      i = end;
      continue;
    }
    if (c != '\\' || i + 1 >= pattern.size()) {
      body.push_back(c);
      ++i;
      continue;
    }
    switch (pattern[i + 1]) {
      case 'w':
        body += kWordBody;
        i += 2;
        break;
      case 's':
        body += kSpaceBody;
        i += 2;
        break;
      case 'd':
        body += "\\p{Nd}";
        i += 2;
        break;
      case 'D':
        body += "\\P{Nd}";
        i += 2;
        break;
      case 'W':
      case 'S':
        if (negated) {
          body += pattern.substr(i, 2);
        } else {
          complements.push_back(pattern[i + 1] == 'W' ? kWordBody : kSpaceBody);
        }
        i += 2;
        break;
      default:
        copy_escape(pattern, i, body);
        break;
    }
  }
  if (i >= pattern.size()) {  // unterminated: leave it for the engine to refuse
    out += pattern.substr(start);
    return;
  }
  ++i;  // the closing "]"
  if (complements.empty()) {
    out += negated ? "[^" : "[";
    out += body;
    out += "]";
    return;
  }
  out += "(?:";
  bool any = false;
  if (!body.empty()) {
    out += "[" + body + "]";
    any = true;
  }
  for (const auto complement : complements) {
    if (any) out += "|";
    out += "[^";
    out += complement;
    out += "]";
    any = true;
  }
  out += ")";
}

}  // namespace

std::string with_unicode_classes(std::string_view pattern) {
  if (pattern.find('\\') == std::string_view::npos) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size() + 64);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '[') {
      translate_class(pattern, i, out);
      continue;
    }
    if (c != '\\' || i + 1 >= pattern.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    switch (pattern[i + 1]) {
      case 'w':
        out += "[";
        out += kWordBody;
        out += "]";
        i += 2;
        break;
      case 'W':
        out += "[^";
        out += kWordBody;
        out += "]";
        i += 2;
        break;
      case 's':
        out += "[";
        out += kSpaceBody;
        out += "]";
        i += 2;
        break;
      case 'S':
        out += "[^";
        out += kSpaceBody;
        out += "]";
        i += 2;
        break;
      case 'd':
        out += "\\p{Nd}";
        i += 2;
        break;
      case 'D':
        out += "\\P{Nd}";
        i += 2;
        break;
      case 'Q': {  // literal text up to \E
        const std::size_t end = pattern.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out += pattern.substr(i, stop - i);
        i = stop;
        break;
      }
      default:
        copy_escape(pattern, i, out);
        break;
    }
  }
  return out;
}

std::string normalize_host(std::string_view host) {
  return std::string(cut_authority(text::to_lower(vantrel_runtime::trim_white_space(host))));
}

std::string prepare_pattern(std::string_view pattern) {
  return text::to_lower(vantrel_runtime::trim_white_space(pattern));
}

bool anchored_is_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty() || text.empty()) return false;
  if (!has_regex_syntax(pattern)) return literal_match(pattern, text);
  return regex_full_match(pattern, text);
}

bool host_matches_normalized(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (anchored_is_match(pattern, host)) return true;
  if (!allowed_in_host_pattern(pattern)) return false;
  if (host.size() < pattern.size()) return false;
  return suffix_rule(pattern, host);
}

bool host_matches(std::string_view pattern, std::string_view host) {
  return host_matches_normalized(prepare_pattern(pattern), normalize_host(host));
}

namespace {
template <class Patterns>
bool matches_any(std::string_view host, const Patterns& patterns) {
  const std::string h = normalize_host(host);
  if (h.empty()) return false;
  for (std::string_view p : patterns) {
    if (host_matches_normalized(prepare_pattern(p), h)) return true;
  }
  return false;
}
}  // namespace

bool host_matches_any(std::string_view host, const std::vector<std::string>& patterns) {
  return matches_any(host, patterns);
}

bool host_matches_any(std::string_view host, const domain::EntryList& patterns) {
  return matches_any(host, patterns);
}

// ---------------------------------------------------------------------------------------------

struct HostMatcher::Expressions {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::unique_ptr<re2::RE2>> each;  // used when the set cannot be built
};

namespace {

struct PendingKey {
  std::uint64_t key;
  std::uint32_t offset;
  std::uint32_t length;
};

std::size_t table_capacity(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  return cap;
}

}  // namespace

HostMatcher::HostMatcher(const std::vector<std::string>& patterns) {
  std::unordered_set<std::string> seen;
  std::vector<PendingKey> suffix_keys;
  std::vector<PendingKey> literal_keys;
  std::vector<std::pair<std::size_t, std::uint64_t>> length_masks;
  for (const auto& raw : patterns) {
    std::string p = prepare_pattern(raw);
    if (p.empty()) continue;
    if (has_regex_syntax(p)) {
      expressions_.push_back(std::move(p));
      continue;
    }
    if (!seen.insert(p).second) continue;
    if (text_.size() + p.size() > std::numeric_limits<std::uint32_t>::max()) {
      long_literals_.push_back(std::move(p));  // beyond what a slot can point at
      continue;
    }
    const auto offset = static_cast<std::uint32_t>(text_.size());
    const auto size = static_cast<std::uint32_t>(p.size());
    const bool host_like = allowed_in_host_pattern(p);
    if (host_like) {
      suffix_keys.push_back({suffix_key(p), offset, size});
      const std::size_t length = std::min(p.size(), kLengthSetSize - 1);
      suffix_lengths_[length / 64] |= std::uint64_t{1} << (length % 64);
    }
    std::size_t length = 0;
    std::uint64_t dots = 0;
    std::uint64_t sum = 0;
    bool fits = true;
    for (std::size_t i = 0; i < p.size(); ++length) {
      const char32_t c = text::next_code_point(p, i);
      sum += cell(length, c);
      if (c != U'.') continue;
      if (length >= 64)
        fits = false;
      else
        dots |= std::uint64_t{1} << length;
    }
    if (!fits || length > kMaxIndexedLength) {
      long_literals_.push_back(p);
    } else if (!(host_like && dots == 0)) {
      // Without a dot the character-by-character rule is plain equality, which the suffix index
      // already answers for host-like patterns.
      literal_keys.push_back({literal_slot_key(sum), offset, size});
      length_masks.emplace_back(length, dots);
    }
    text_ += p;
  }

  std::sort(length_masks.begin(), length_masks.end());
  length_masks.erase(std::unique(length_masks.begin(), length_masks.end()), length_masks.end());
  if (!length_masks.empty()) by_length_.resize(length_masks.back().first + 1);
  for (const auto& [length, dots] : length_masks) {
    by_length_[length].masks.push_back(dots);
    by_length_[length].any_dots |= dots;
  }

  const std::size_t keys = suffix_keys.size() + literal_keys.size();
  if (keys != 0) {
    std::size_t blocks = 1;
    while (blocks * 512 < keys * 16) blocks <<= 1;  // about 16 bits per key
    bloom_.assign(blocks * 8, 0);
    bloom_blocks_mask_ = blocks - 1;
  }
  const auto fill = [this](FlatTable& table, const std::vector<PendingKey>& pending) {
    if (pending.empty()) return;
    table.slots.assign(table_capacity(pending.size()), Slot{});
    table.mask = table.slots.size() - 1;
    for (const auto& [key, offset, size] : pending) {
      std::uint64_t* block = &bloom_[(key & bloom_blocks_mask_) * 8];
      for (int k = 0; k < 4; ++k) {
        const unsigned bit = static_cast<unsigned>(key >> (24 + 9 * k)) & 511;
        block[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      }
      std::uint64_t i = key & table.mask;
      while (table.slots[i].key != 0) i = (i + 1) & table.mask;
      table.slots[i] = Slot{key, offset, size};
    }
  };
  fill(suffixes_, suffix_keys);
  fill(literals_, literal_keys);

  if (!expressions_.empty()) {
    // Each expression is anchored on its own (ANCHOR_BOTH), never joined as ^a|b$.
    compiled_ = std::make_unique<Expressions>();
    auto& set = compiled_->set;
    set = std::make_unique<re2::RE2::Set>(pattern_options(kPatternSetMaxMem), re2::RE2::ANCHOR_BOTH);
    std::vector<std::string> unicode;
    unicode.reserve(expressions_.size());
    for (const auto& e : expressions_) unicode.push_back(with_unicode_classes(e));
    for (const auto& e : unicode) set->Add(re2::StringPiece(e.data(), e.size()), nullptr);
    if (!set->Compile()) {
      set.reset();
      for (const auto& e : unicode) {
        auto re =
            std::make_unique<re2::RE2>(re2::StringPiece(e.data(), e.size()), pattern_options(kPatternMaxMem));
        if (re->ok()) compiled_->each.push_back(std::move(re));
      }
    }
  }
}

HostMatcher::~HostMatcher() = default;

bool HostMatcher::maybe_present(std::uint64_t key) const {
  const std::uint64_t* block = &bloom_[(key & bloom_blocks_mask_) * 8];
  for (int k = 0; k < 4; ++k) {
    const unsigned bit = static_cast<unsigned>(key >> (24 + 9 * k)) & 511;
    if ((block[bit >> 6] & (std::uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

bool HostMatcher::suffix_in_table(std::uint64_t key, std::string_view suffix) const {
  if (!maybe_present(key)) return false;
  for (std::uint64_t i = key & suffixes_.mask;; i = (i + 1) & suffixes_.mask) {
    const Slot& slot = suffixes_.slots[i];
    if (slot.key == 0) return false;
    if (slot.key == key && pattern(slot) == suffix) return true;
  }
}

bool HostMatcher::any_suffix(std::string_view host) const {
  if (suffixes_.slots.empty()) return false;
  // The host itself and each suffix that follows one of its dots, keyed in one walk from the end;
  // the filter blocks of a batch are fetched together so that their cache misses overlap.
  constexpr std::size_t kBatch = 16;
  std::uint64_t keys[kBatch];
  std::size_t starts[kBatch];
  std::size_t pending = 0;
  const auto flush = [&] {
    for (std::size_t k = 0; k < pending; ++k) {
      if (suffix_in_table(keys[k], host.substr(starts[k]))) return true;
    }
    pending = 0;
    return false;
  };
  std::uint64_t h = kFnvBasis;
  for (std::size_t j = host.size(); j-- > 0;) {
    h = fnv_step(h, static_cast<unsigned char>(host[j]));
    if (j != 0 && host[j - 1] != '.') continue;
    const std::size_t length = std::min(host.size() - j, kLengthSetSize - 1);
    if ((suffix_lengths_[length / 64] >> (length % 64) & 1) == 0) continue;
    keys[pending] = finish(h);
    starts[pending] = j;
    __builtin_prefetch(&bloom_[(keys[pending] & bloom_blocks_mask_) * 8]);
    if (++pending == kBatch && flush()) return true;
  }
  return flush();
}

bool HostMatcher::any_literal(std::string_view host, bool ascii) const {
  if (literals_.slots.empty()) return false;
  // A pattern of the host's length matches when the host's dots sit at the pattern's dots, no
  // pattern dot covers a line feed, and the host with the pattern's dot positions set to "."
  // equals the pattern.
  std::size_t length = 0;
  std::uint64_t dots = 0;
  std::uint64_t newlines = 0;
  if (ascii) {
    length = host.size();
    if (length >= by_length_.size() || by_length_[length].masks.empty()) return false;
    const std::size_t head = std::min<std::size_t>(length, 64);
    for (std::size_t i = 0; i < head; ++i) {
      dots |= std::uint64_t{host[i] == '.'} << i;
      newlines |= std::uint64_t{host[i] == '\n'} << i;
    }
  } else {
    for (std::size_t i = 0; i < host.size(); ++length) {
      const char32_t c = text::next_code_point(host, i);
      if (length < 64 && c == U'.') dots |= std::uint64_t{1} << length;
      if (length < 64 && c == U'\n') newlines |= std::uint64_t{1} << length;
    }
  }
  if (length >= by_length_.size()) return false;
  const LengthBucket& bucket = by_length_[length];
  if (bucket.masks.empty() || (dots & ~bucket.any_dots) != 0) return false;

  bool hashed = false;
  std::uint64_t sum = 0;
  std::uint64_t to_dot[64];  // what setting code point i to "." adds to the key
  for (const std::uint64_t mask : bucket.masks) {
    if ((dots & ~mask) != 0 || (newlines & mask) != 0) continue;
    if (!hashed) {
      hashed = true;
      std::size_t pos = 0;
      for (std::size_t i = 0; i < host.size(); ++pos) {
        const char32_t c = ascii ? static_cast<unsigned char>(host[i++]) : text::next_code_point(host, i);
        const std::uint64_t v = cell(pos, c);
        sum += v;
        if (pos < 64) to_dot[pos] = cell(pos, U'.') - v;
      }
    }
    std::uint64_t masked = sum;
    for (std::uint64_t d = mask & ~dots; d != 0; d &= d - 1) masked += to_dot[__builtin_ctzll(d)];
    const std::uint64_t key = literal_slot_key(masked);
    if (!maybe_present(key)) continue;
    for (std::uint64_t i = key & literals_.mask;; i = (i + 1) & literals_.mask) {
      const Slot& slot = literals_.slots[i];
      if (slot.key == 0) break;
      if (slot.key == key && literal_match(pattern(slot), host)) return true;
    }
  }
  return false;
}

bool HostMatcher::any_expression(std::string_view host) const {
  if (expressions_.empty()) return false;
  const re2::StringPiece text(host.data(), host.size());
  const auto& set = compiled_->set;
  if (!set) {
    for (const auto& re : compiled_->each) {
      if (re2::RE2::FullMatch(text, *re)) return true;
    }
    return false;
  }
  re2::RE2::Set::ErrorInfo info{};
  if (set->Match(text, nullptr, &info)) return true;
  if (info.kind != re2::RE2::Set::kOutOfMemory) return false;
  // The set's automaton ran out of memory on this text: one expression at a time instead.
  for (const auto& e : expressions_) {
    if (regex_full_match(e, host)) return true;
  }
  return false;
}

bool HostMatcher::any(std::string_view host, bool ascii) const {
  if (host.empty()) return false;
  if (any_suffix(host) || any_literal(host, ascii)) return true;
  for (const auto& p : long_literals_) {
    if (literal_match(p, host)) return true;
  }
  return any_expression(host);
}

bool HostMatcher::matches(std::string_view host) const {
  // An ASCII host is normalised in a buffer on the stack: for it, Unicode trimming and
  // lower-casing come down to the ASCII white space and letters.
  if (host.size() <= kFastHostBytes) {
    char buffer[kFastHostBytes];
    unsigned char seen = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
      const char c = host[i];
      seen |= static_cast<unsigned char>(c);
      buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (seen < 0x80) {
      const auto& white = ascii_white_space();
      std::size_t begin = 0;
      std::size_t end = host.size();
      while (begin < end && white[static_cast<unsigned char>(buffer[begin])]) ++begin;
      while (end > begin && white[static_cast<unsigned char>(buffer[end - 1])]) --end;
      return any(cut_authority(std::string_view(buffer + begin, end - begin)), true);
    }
  }
  const std::string normalized = normalize_host(host);
  return any(normalized, is_ascii(normalized));
}

bool HostMatcher::matches_normalized(std::string_view normalized_host) const {
  return any(normalized_host, is_ascii(normalized_host));
}

}  // namespace vantrel_core::matching
