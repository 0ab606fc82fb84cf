#include "core/patterns/regex_util.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/dns_text.h"
#include "core/matching.h"
#include "core/patterns/entry_forms.h"
#include "core/patterns/idna.h"
#include "core/patterns/regex_entries.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_core::regex_util {
namespace {

constexpr std::string_view kLogTarget = "vantrel_core::regex_util";
constexpr size_t kCiCacheLimit = 4096;

RE2::Options options(int64_t max_mem, bool case_sensitive) {
  RE2::Options o;
  o.set_log_errors(false);
  o.set_max_mem(max_mem);
  o.set_case_sensitive(case_sensitive);
  return o;
}

// The engine's own \w \d \s are ASCII-only; patterns are compiled with their Unicode forms.
std::string unicode(std::string_view pattern) {
  return vantrel_core::matching::with_unicode_classes(pattern);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

bool is_ipv4_quad(std::string_view host) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    std::string_view part =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Domain literals are kept in the form names travel in, so a blocked international name is found
// whether the query or the URL carries it.
std::string wire_form_host(std::string host) {
  return idna::to_ascii_or_keep(host);
}

bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// A name with its ASCII letters lowered, as a view: the name itself when it has no upper-case
// letter, else a copy in a buffer on the stack (on the heap past 255 bytes, longer than any DNS name).
class LoweredName {
 public:
  LoweredName(std::string_view name, bool has_upper) {
    if (!has_upper) {
      view_ = name;
      return;
    }
    char* out = buffer_;
    if (name.size() > sizeof buffer_) {
      heap_.resize(name.size());
      out = heap_.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i)
      out[i] = is_ascii_upper(name[i]) ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    view_ = std::string_view(out, name.size());
  }
  LoweredName(const LoweredName&) = delete;
  LoweredName& operator=(const LoweredName&) = delete;

  std::string_view view() const { return view_; }

 private:
  char buffer_[255];
  std::string heap_;
  std::string_view view_;
};

// Whether the host may be the product's own domain, settled without the full test and its copy for
// nearly every host. The full test trims white space, lowers and drops trailing dots, then wants the
// domain at the end; so the host, once a trailing run of dots, control and white-space bytes and bytes
// of multi-byte sequences (where any non-ASCII white space lies) is cut off, must end with the domain.
bool may_be_always_reachable(std::string_view host) {
  constexpr std::string_view domain = entry_forms::kProductWebDomain;
  while (!host.empty()) {
    const auto c = static_cast<unsigned char>(host.back());
    if (c != '.' && c > 0x20 && c < 0x80) break;
    host.remove_suffix(1);
  }
  if (host.size() < domain.size()) return false;
  const std::string_view tail = host.substr(host.size() - domain.size());
  for (std::size_t i = 0; i < domain.size(); ++i) {
    const char c = is_ascii_upper(tail[i]) ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != domain[i]) return false;
  }
  return true;
}

bool host_is_always_reachable(std::string_view host) {
  return may_be_always_reachable(host) && entry_forms::host_is_always_reachable(host);
}

void erase_first(std::vector<std::string>& v, const std::string& value) {
  auto it = std::find(v.begin(), v.end(), value);
  if (it != v.end()) v.erase(it);
}

}  // namespace

bool CompiledAlternation::matches(std::string_view text) const {
  re2::StringPiece t(text.data(), text.size());
  if (combined) return RE2::FullMatch(t, *combined);
  for (const auto& re : separate)
    if (RE2::FullMatch(t, *re)) return true;
  return false;
}

std::optional<CompiledAlternation> build_alternation(const std::vector<std::string>& fragments) {
  // Each kept fragment with its position in the caller's list, which the warnings name instead of it.
  std::vector<std::pair<const std::string*, std::size_t>> kept;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    const std::string& f = fragments[i];
    if (regex_entries::is_parsable_entry(f)) {
      kept.emplace_back(&f, i);
      continue;
    }
    RE2 probe("^(" + unicode(f) + ")$", options(kRegexMemoryBudget, true));
    if (!probe.ok()) warn_bad_pattern_once(f, i, failure_kind(probe.error_code()), probe.error());
  }
  if (kept.empty()) return std::nullopt;

  std::string joined;
  for (const auto& [f, position] : kept) {
    if (!joined.empty()) joined.push_back('|');
    joined += "(?:" + unicode(*f) + ")";
  }
  auto combined = std::make_shared<const RE2>("^(?:" + joined + ")$", options(kRegexMemoryBudget, true));
  if (combined->ok()) return CompiledAlternation{std::move(combined), {}};

  // One budget for the whole list: each entry gets an equal slice (at least kMinSeparateSlice), and
  // entries past the budget are left out with a warning rather than each taking the full limit.
  int64_t slice =
      std::max<int64_t>(kRegexMemoryBudget / static_cast<int64_t>(kept.size()), kMinSeparateSlice);
  int64_t spent = 0;
  CompiledAlternation out;
  for (const auto& [f, position] : kept) {
    if (spent + slice > kRegexMemoryBudget) {
      constexpr std::string_view kOverBudget = "left out: the pattern list exceeds its memory budget";
      warn_bad_pattern_once(*f, position, kOverBudget, kOverBudget);
      continue;
    }
    auto re = std::make_shared<const RE2>("^(?:" + unicode(*f) + ")$", options(slice, true));
    spent += slice;
    if (!re->ok()) {
      warn_bad_pattern_once(*f, position, failure_kind(re->error_code()), re->error());
      continue;
    }
    out.separate.push_back(std::move(re));
  }
  if (out.separate.empty()) return std::nullopt;
  return out;
}

std::size_t NameSet::dot_class(std::string_view name) {
  return std::min<std::size_t>(static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')),
                               kDotClasses - 1);
}

std::pair<NameSet::const_iterator, bool> NameSet::insert(std::string_view name) {
  const std::uint64_t hash = hash_of(name);
  if (std::size_t at = find(name, hash); at != kNone) return {const_iterator(this, at), false};
  if ((size_ + erased_ + 1) * 4 > slots_.size() * 3) {
    std::size_t capacity = 16;
    while ((size_ + 1) * 4 > capacity * 3) capacity *= 2;
    rebuild(capacity);
  }
  if (names_.size() + sizeof(std::uint32_t) + name.size() >= kErased || name.size() >= kErased)
    throw std::length_error("name set: the names exceed 4 GiB");
  const auto length = static_cast<std::uint32_t>(name.size());
  const auto start = static_cast<std::uint32_t>(names_.size());
  names_.resize(names_.size() + sizeof length + name.size());
  std::memcpy(names_.data() + start, &length, sizeof length);
  std::memcpy(names_.data() + start + sizeof length, name.data(), name.size());
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = hash & mask;
  while (slots_[i].tag != 0) i = (i + 1) & mask;
  if (slots_[i].at == kErased) --erased_;
  slots_[i] = Slot{tag_of(hash), start};
  ++size_;
  const std::size_t dots = dot_class(name);
  if (per_class_[dots]++ == 0) dot_classes_ |= std::uint64_t{1} << dots;
  return {const_iterator(this, i), true};
}

std::size_t NameSet::erase(std::string_view name) {
  const std::size_t at = find(name, hash_of(name));
  if (at == kNone) return 0;
  const std::size_t dots = dot_class(name);
  garbage_ += sizeof(std::uint32_t) + name.size();
  slots_[at] = Slot{0, kErased};
  --size_;
  ++erased_;
  if (--per_class_[dots] == 0) dot_classes_ &= ~(std::uint64_t{1} << dots);
  return 1;
}

void NameSet::clear() {
  *this = NameSet();
}

void NameSet::shrink_to_fit() {
  std::size_t capacity = 16;
  while (size_ * 4 > capacity * 3) capacity *= 2;
  if (size_ == 0) capacity = 0;
  if (capacity != slots_.size() || erased_ > 0) rebuild(capacity);
  names_.shrink_to_fit();
}

void NameSet::rebuild(std::size_t capacity) {
  std::vector<Slot> slots(capacity);
  // The names' bytes move only when erased names left some behind.
  std::vector<char> names;
  if (garbage_ > 0) names.reserve(names_.size() - garbage_);
  const std::size_t mask = capacity - 1;
  for (const Slot& s : slots_) {
    if (s.tag == 0) continue;
    const std::string_view name = name_at(s.at);
    std::uint32_t start = s.at;
    if (garbage_ > 0) {
      start = static_cast<std::uint32_t>(names.size());
      const auto length = static_cast<std::uint32_t>(name.size());
      names.resize(names.size() + sizeof length + name.size());
      std::memcpy(names.data() + start, &length, sizeof length);
      std::memcpy(names.data() + start + sizeof length, name.data(), name.size());
    }
    std::size_t i = hash_of(name) & mask;
    while (slots[i].tag != 0) i = (i + 1) & mask;
    slots[i] = Slot{s.tag, start};
  }
  slots_ = std::move(slots);
  if (garbage_ > 0) names_ = std::move(names);
  garbage_ = 0;
  erased_ = 0;
}

bool host_matches_domain_literals(std::string_view host, const NameSet& set) {
  if (host.empty() || set.empty()) return false;
  const std::string_view name = vantrel_core::dns_text::strip_trailing_dots(host);
  if (name.empty()) return false;
  std::size_t dots = 0;
  bool has_upper = false;
  for (char c : name) {
    dots += c == '.';
    has_upper |= is_ascii_upper(c);
  }
  LoweredName lowered(name, has_upper);
  std::string_view h = lowered.view();
  // A name can only equal a suffix with as many dots as it has: suffixes of a dot count no name of
  // the set has are not looked up.
  if (set.has_names_with_dots(dots) && set.contains(h)) return true;
  if (dots == 3 && is_ipv4_quad(h)) return false;
  while (dots > 0) {
    h.remove_prefix(h.find('.') + 1);
    --dots;
    if (set.has_names_with_dots(dots) && set.contains(h)) return true;
  }
  return false;
}

bool anchored_is_match_ci(std::string_view pattern, std::string_view text) {
  if (pattern.empty() || text.empty()) return false;
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache;
  std::shared_ptr<const RE2> re;
  bool cached = false;
  {
    std::lock_guard lock(mu);
    auto it = cache.find(pattern);
    if (it != cache.end()) {
      re = it->second;
      cached = true;
    }
  }
  if (!cached) {
    // The pattern is grouped so that a top-level alternation is anchored as a whole.
    auto built =
        std::make_shared<const RE2>("^(?:" + unicode(pattern) + ")$", options(kRegexMemoryBudget, false));
    if (built->ok()) {
      re = built;
    } else {
      warn_bad_pattern_once(pattern, std::nullopt, failure_kind(built->error_code()), built->error());
    }
    std::lock_guard lock(mu);
    if (cache.size() >= kCiCacheLimit) cache.clear();
    cache[std::string(pattern)] = re;
  }
  return re && RE2::FullMatch(re2::StringPiece(text.data(), text.size()), *re);
}

std::string_view failure_kind(RE2::ErrorCode code) {
  switch (code) {
    case RE2::NoError:
      return "no error";
    case RE2::ErrorInternal:
      return "internal error";
    case RE2::ErrorBadEscape:
      return "bad escape sequence";
    case RE2::ErrorBadCharClass:
      return "bad character class";
    case RE2::ErrorBadCharRange:
      return "bad character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected closing )";
    case RE2::ErrorTrailingBackslash:
      return "trailing \\ at the end";
    case RE2::ErrorRepeatArgument:
      return "repetition without an argument";
    case RE2::ErrorRepeatSize:
      return "bad repetition count";
    case RE2::ErrorRepeatOp:
      return "bad repetition operator";
    case RE2::ErrorBadPerlOp:
      return "bad perl operator";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "bad named capture group";
    case RE2::ErrorPatternTooLarge:
      return "pattern too large";
  }
  return "compile error";
}

void warn_refused_pattern_once(PatternList list, std::string_view pattern,
                               std::optional<std::size_t> position, std::string_view kind,
                               std::string_view detail) {
  static std::mutex mu;
  static std::set<std::pair<PatternList, std::string>, std::less<>> reported;
  {
    std::lock_guard lock(mu);
    if (!reported.emplace(list, std::string(pattern)).second) return;
  }
  const std::string_view what = list == PatternList::Apps ? "App block pattern skipped (compile error)"
                                                          : "Blacklist regex skipped (compile error)";
  const auto length = static_cast<std::uint64_t>(pattern.size());
  if (position) {
    VLOG_WARN(kLogTarget, what, {"position", static_cast<std::uint64_t>(*position)}, {"length", length},
              {"reason", kind});
  } else {
    VLOG_WARN(kLogTarget, what, {"length", length}, {"reason", kind});
  }
  VLOG_DEBUG(kLogTarget, std::string(what) + ": pattern=" + quoted(pattern) + " err=" + std::string(detail));
}

void warn_bad_pattern_once(std::string_view pattern, std::optional<std::size_t> position,
                           std::string_view kind, std::string_view detail) {
  warn_refused_pattern_once(PatternList::BlockedNames, pattern, position, kind, detail);
}

void CompiledBlockedPatterns::add_pipe_compound(std::string_view compound) {
  ingest_fragments(regex_entries::split_pipe_compound(compound), false, false);
}

void CompiledBlockedPatterns::add_pipe_compounds(const std::vector<std::string>& compounds) {
  for (const auto& c : compounds) {
    if (c.empty()) continue;
    for (const auto& e : regex_entries::split_pipe_compound(c)) ingest_one(e, false, false);
  }
  rebuild_blocked();
  // Built once, then only read: no room kept for growth.
  blocked_domain_set_.shrink_to_fit();
  priority_domain_set_.shrink_to_fit();
}

void CompiledBlockedPatterns::ingest_fragments(const std::vector<std::string>& entries, bool remove,
                                               bool priority) {
  for (const auto& e : entries) ingest_one(e, remove, priority);
  rebuild_blocked();
}

void CompiledBlockedPatterns::ingest_one(std::string_view raw, bool remove, bool priority) {
  std::string entry(vantrel_runtime::trim_white_space(raw));
  if (entry.empty()) return;
  if (entry_forms::pattern_has_regex_syntax(entry)) {
    auto link = entry_forms::page_link_with_query(entry);
    if (!remove) {
      blocked_regex_sources_.push_back(entry);
      if (link)
        blocked_prefix_fragments_.push_back(entry_forms::url_prefix_regex_fragment(link->host, link->path));
    } else {
      erase_first(blocked_regex_sources_, entry);
      if (link)
        erase_first(blocked_prefix_fragments_,
                    entry_forms::url_prefix_regex_fragment(link->host, link->path));
    }
    return;
  }
  entry_forms::PlainEntry plain = entry_forms::classify_plain(entry);
  if (plain.is_domain()) {
    if (plain.host.empty()) return;
    std::string host = wire_form_host(plain.host);
    if (!remove) {
      blocked_domain_set_.insert(host);
      if (priority) priority_domain_set_.insert(host);
    } else {
      blocked_domain_set_.erase(host);
      priority_domain_set_.erase(host);
    }
    return;
  }
  std::string fragment = entry_forms::url_prefix_regex_fragment(wire_form_host(plain.host), plain.path);
  if (!remove)
    blocked_prefix_fragments_.push_back(std::move(fragment));
  else
    erase_first(blocked_prefix_fragments_, fragment);
}

void CompiledBlockedPatterns::rebuild_blocked() {
  blocked_regex_ = build_alternation(blocked_regex_sources_);
  blocked_prefix_ = build_alternation(blocked_prefix_fragments_);
}

void CompiledBlockedPatterns::replace_pipe_compounds(std::string_view priority_compound,
                                                     std::string_view blocked_compound,
                                                     std::string_view exception_compound) {
  clear();
  if (!priority_compound.empty())
    for (const auto& e : regex_entries::split_pipe_compound(priority_compound)) ingest_one(e, false, true);
  if (!blocked_compound.empty())
    for (const auto& e : regex_entries::split_pipe_compound(blocked_compound)) ingest_one(e, false, false);
  rebuild_blocked();
  if (!exception_compound.empty()) {
    for (const auto& raw : regex_entries::split_pipe_compound(exception_compound)) {
      std::string entry(vantrel_runtime::trim_white_space(raw));
      if (entry.empty()) continue;
      if (entry_forms::pattern_has_regex_syntax(entry)) {
        exception_regex_sources_.push_back(entry);
        continue;
      }
      entry_forms::PlainEntry plain = entry_forms::classify_plain(entry);
      if (plain.is_domain()) {
        if (!plain.host.empty()) exception_domain_set_.insert(wire_form_host(plain.host));
      } else {
        exception_prefix_fragments_.push_back(
            entry_forms::url_prefix_regex_fragment(wire_form_host(plain.host), plain.path));
      }
    }
    exception_regex_ = build_alternation(exception_regex_sources_);
    exception_prefix_ = build_alternation(exception_prefix_fragments_);
  }
  blocked_domain_set_.shrink_to_fit();
  priority_domain_set_.shrink_to_fit();
  exception_domain_set_.shrink_to_fit();
}

void CompiledBlockedPatterns::clear() {
  *this = CompiledBlockedPatterns();
}

bool CompiledBlockedPatterns::matches_url(std::string_view url) const {
  if (url.empty()) return false;
  std::optional<std::string_view> host = entry_forms::host_view_from_url(url);
  std::string_view reach_host = host ? *host : entry_forms::host_view_in_authority(url);
  if (host_is_always_reachable(reach_host)) return false;
  if (host && host_matches_domain_literals(*host, exception_domain_set_)) return false;
  if (exception_regex_ && exception_regex_->matches(url)) return false;
  if (exception_prefix_ && exception_prefix_->matches(url)) return false;
  if (host && host_matches_domain_literals(*host, blocked_domain_set_)) return true;
  if (blocked_regex_ && blocked_regex_->matches(url)) return true;
  return blocked_prefix_ && blocked_prefix_->matches(url);
}

bool CompiledBlockedPatterns::matches_qname(std::string_view name) const {
  if (name.empty() || host_is_always_reachable(name)) return false;
  if (host_matches_domain_literals(name, blocked_domain_set_)) return true;
  return blocked_regex_ && blocked_regex_->matches(name);
}

}  // namespace vantrel_core::regex_util
