#include "core/matching.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "core/text.h"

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
  re2::RE2 re(re2::StringPiece(pattern.data(), pattern.size()), pattern_options(kPatternMaxMem));
  if (!re.ok()) return false;
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

// The subdomain rule: equal, or a suffix just after a ".".
bool suffix_rule(std::string_view pattern, std::string_view host) {
  if (pattern.size() == host.size()) return pattern == host;
  return text::ends_with_dot_boundary(host, pattern);
}

std::uint64_t fingerprint(std::string_view s) {
  // FNV-1a, then a final mix so that nearby texts spread over the table; 0 marks an empty slot.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h == 0 ? 1 : h;
}

}  // namespace

bool has_regex_syntax(std::string_view pattern) {
  return pattern.find_first_of(kMeta) != std::string_view::npos;
}

std::string normalize_host(std::string_view host) {
  std::string s = text::to_lower(text::trim_white_space(host));
  if (auto at = s.rfind('@'); at != std::string::npos) s.erase(0, at + 1);
  bool skip_port = false;
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close != std::string::npos && close >= 2) return s.substr(1, close - 1);
    skip_port = true;
  }
  if (!skip_port) {
    const auto colon = s.find(':');
    if (colon != std::string::npos && s.find(':', colon + 1) == std::string::npos && colon + 1 < s.size()) {
      bool digits = true;
      for (std::size_t i = colon + 1; i < s.size(); ++i) digits = digits && s[i] >= '0' && s[i] <= '9';
      if (digits) s.resize(colon);
    }
  }
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string prepare_pattern(std::string_view pattern) {
  return text::to_lower(text::trim_white_space(pattern));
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

bool host_matches_any(std::string_view host, const std::vector<std::string>& patterns) {
  const std::string h = normalize_host(host);
  if (h.empty()) return false;
  for (const auto& p : patterns) {
    if (host_matches_normalized(prepare_pattern(p), h)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------

struct HostMatcher::Expressions {
  std::unique_ptr<re2::RE2::Set> set;
  std::vector<std::unique_ptr<re2::RE2>> each;  // used when the set cannot be built
};

HostMatcher::HostMatcher(const std::vector<std::string>& patterns) {
  for (const auto& raw : patterns) {
    std::string p = prepare_pattern(raw);
    if (p.empty()) continue;
    if (has_regex_syntax(p)) {
      expressions_.push_back(std::move(p));
      continue;
    }
    if (allowed_in_host_pattern(p)) suffixes_.insert(p);
    std::u32string cps;
    for (char32_t c : text::code_points(p)) cps.push_back(c);
    std::uint64_t dots = 0;
    bool fits = true;
    for (std::size_t i = 0; i < cps.size(); ++i) {
      if (cps[i] != U'.') continue;
      if (i >= 64) {
        fits = false;
        break;
      }
      dots |= std::uint64_t{1} << i;
    }
    if (!fits) {
      long_literals_.push_back(std::move(p));
      continue;
    }
    auto& bucket = by_length_[cps.size()];
    auto at = std::find(bucket.masks.begin(), bucket.masks.end(), dots);
    if (at == bucket.masks.end()) {
      bucket.masks.push_back(dots);
      bucket.groups.push_back(DotGroup{dots, {}});
      at = bucket.masks.end() - 1;
    }
    bucket.groups[static_cast<std::size_t>(at - bucket.masks.begin())].patterns.insert(std::move(cps));
  }
  if (!suffixes_.empty()) {
    std::size_t cap = 16;
    while (cap < suffixes_.size() * 2) cap <<= 1;
    suffix_hashes_.assign(cap, 0);
    suffix_mask_ = cap - 1;
    std::size_t blocks = 1;
    while (blocks * 512 < suffixes_.size() * 16) blocks <<= 1;  // about 16 bits per pattern
    bloom_.assign(blocks * 8, 0);
    bloom_blocks_mask_ = blocks - 1;
    for (const auto& p : suffixes_) {
      const std::uint64_t h = fingerprint(p);
      std::uint64_t* block = &bloom_[(h & bloom_blocks_mask_) * 8];
      for (int k = 0; k < 4; ++k) {
        const unsigned bit = static_cast<unsigned>(h >> (24 + 9 * k)) & 511;
        block[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      }
      std::uint64_t i = h & suffix_mask_;
      while (suffix_hashes_[i] != 0 && suffix_hashes_[i] != h) i = (i + 1) & suffix_mask_;
      suffix_hashes_[i] = h;
    }
  }
  if (!expressions_.empty()) {
    // Each expression is anchored on its own (ANCHOR_BOTH), never joined as ^a|b$.
    compiled_ = std::make_unique<Expressions>();
    auto& set = compiled_->set;
    set = std::make_unique<re2::RE2::Set>(pattern_options(kPatternSetMaxMem), re2::RE2::ANCHOR_BOTH);
    for (const auto& e : expressions_) set->Add(re2::StringPiece(e.data(), e.size()), nullptr);
    if (!set->Compile()) {
      set.reset();
      for (const auto& e : expressions_) {
        auto re =
            std::make_unique<re2::RE2>(re2::StringPiece(e.data(), e.size()), pattern_options(kPatternMaxMem));
        if (re->ok()) compiled_->each.push_back(std::move(re));
      }
    }
  }
}

HostMatcher::~HostMatcher() = default;

bool HostMatcher::maybe_suffix(std::string_view s) const {
  const std::uint64_t h = fingerprint(s);
  const std::uint64_t* block = &bloom_[(h & bloom_blocks_mask_) * 8];
  for (int k = 0; k < 4; ++k) {
    const unsigned bit = static_cast<unsigned>(h >> (24 + 9 * k)) & 511;
    if ((block[bit >> 6] & (std::uint64_t{1} << (bit & 63))) == 0) return false;
  }
  for (std::uint64_t i = h & suffix_mask_;; i = (i + 1) & suffix_mask_) {
    if (suffix_hashes_[i] == h) return suffixes_.contains(s);
    if (suffix_hashes_[i] == 0) return false;
  }
}

bool HostMatcher::matches(std::string_view host) const {
  return matches_normalized(normalize_host(host));
}

bool HostMatcher::matches_normalized(std::string_view host) const {
  if (host.empty()) return false;
  // Subdomain rule: the host itself or any suffix after one of its dots.
  if (!suffixes_.empty()) {
    if (maybe_suffix(host)) return true;
    for (std::size_t i = 0; i < host.size(); ++i) {
      if (host[i] == '.' && i + 1 < host.size() && maybe_suffix(host.substr(i + 1))) return true;
    }
  }
  // Character-by-character rule: a pattern of the same length whose non-dot characters all agree
  // with the host, i.e. the host with the pattern's dot positions masked equals the pattern.
  if (!by_length_.empty()) {
    std::u32string cps;
    cps.reserve(host.size());
    std::uint64_t host_dots = 0;
    std::uint64_t host_newlines = 0;
    for (std::size_t i = 0; i < host.size();) {
      const char32_t c = text::next_code_point(host, i);
      const std::size_t pos = cps.size();
      if (pos < 64 && c == U'.') host_dots |= std::uint64_t{1} << pos;
      if (pos < 64 && c == U'\n') host_newlines |= std::uint64_t{1} << pos;
      cps.push_back(c);
    }
    auto it = by_length_.find(cps.size());
    if (it != by_length_.end()) {
      std::u32string masked;
      const auto& masks = it->second.masks;
      for (std::size_t gi = 0; gi < masks.size(); ++gi) {
        // Host dots must sit where the pattern has dots, and a pattern dot never covers a line feed.
        if ((host_dots & ~masks[gi]) != 0 || (host_newlines & masks[gi]) != 0) continue;
        const DotGroup& g = it->second.groups[gi];
        masked = cps;
        for (std::uint64_t d = g.dots; d != 0; d &= d - 1)
          masked[static_cast<std::size_t>(__builtin_ctzll(d))] = U'.';
        if (g.patterns.contains(masked)) return true;
      }
    }
  }
  for (const auto& p : long_literals_) {
    if (literal_match(p, host)) return true;
  }
  if (!expressions_.empty()) {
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
  }
  return false;
}

}  // namespace vantrel_core::matching
