#include "daemon/executor/app_blocker/matching.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/matching.h"
#include "core/patterns/regex_util.h"
#include "daemon/executor/app_fingerprint/disguise.h"
#include "shared/runtime/unicode.h"

namespace vantrel_daemon_executor::app_blocker {
namespace regex_util = vantrel_core::regex_util;
namespace {

constexpr std::size_t kCompiledCacheSize = 4096;

// Compiled expressions, shared: the blocker asks the same few patterns about every process on every
// pass, and compiling anew each time would cost more than the whole pass. Bounded; emptied when full.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const RE2>, std::less<>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(regex_util::kRegexMemoryBudget);
  auto re = std::make_shared<const RE2>("^(?:" + vantrel_core::matching::with_unicode_classes(pattern) + ")$",
                                        opts);
  if (!re->ok()) {
    regex_util::warn_refused_pattern_once(regex_util::PatternList::Apps, pattern, std::nullopt,
                                          regex_util::failure_kind(re->error_code()), re->error());
    re = nullptr;
  }
  std::lock_guard lock(mutex);
  if (cache.size() >= kCompiledCacheSize) cache.clear();
  cache.emplace(std::string(pattern), re);
  return re;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

bool under_root(std::string_view path, std::string_view root) {
  if (root.empty() || !path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

std::string_view axis_label(MatchAxis a) {
  switch (a) {
    case MatchAxis::Path:
      return "path";
    case MatchAxis::Name:
      return "name";
    case MatchAxis::Package:
      return "package";
    case MatchAxis::Fingerprint:
      return "fingerprint";
  }
  return "path";
}

bool pattern_has_regex_syntax(std::string_view pattern) {
  return pattern.find_first_of("$()*+.?[\\]^{|}") != std::string_view::npos;
}

bool anchored_is_match(std::string_view pattern, std::string_view text) {
  if (pattern.empty() || text.empty()) return false;
  auto re = compiled(pattern);
  return re && RE2::FullMatch(text, *re);
}

std::optional<MatchAxis> pattern_match_axis(std::string_view pattern, std::string_view app_id,
                                            std::optional<std::string_view> name,
                                            const std::vector<std::string>& paths) {
  if (pattern.empty()) return std::nullopt;
  if (pattern.find('.') != std::string_view::npos && !app_id.empty()) {
    if (app_id == pattern ||
        (app_id.starts_with(pattern) && app_id.size() > pattern.size() && app_id[pattern.size()] == '.')) {
      return MatchAxis::Package;
    }
  }
  const bool regex = pattern_has_regex_syntax(pattern);
  auto test = [&](std::string_view text) {
    return regex ? anchored_is_match(pattern, text) : ascii_iequal(pattern, text);
  };
  if (!app_id.empty() && test(app_id)) return MatchAxis::Package;
  if (name && !name->empty() && test(*name)) return MatchAxis::Name;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (regex ? anchored_is_match(pattern, p) : p.find(pattern) != std::string::npos) return MatchAxis::Path;
  }
  return std::nullopt;
}

std::optional<AppMatch> path_match(std::string_view path, const std::vector<std::string>& patterns,
                                   const std::vector<std::pair<std::string, std::string>>& roots) {
  if (path.empty()) return std::nullopt;
  const std::vector<std::string> one{std::string(path)};
  for (const auto& p : patterns) {
    if (pattern_match_axis(p, "", std::nullopt, one)) return AppMatch{p, MatchAxis::Path, std::nullopt, {}};
  }
  for (const auto& [p, root] : roots) {
    if (under_root(path, root)) return AppMatch{p, MatchAxis::Path, std::nullopt, {}};
  }
  return std::nullopt;
}

struct PathPrefilter::Set {
  RE2::Set set;
  Set(const RE2::Options& o) : set(o, RE2::ANCHOR_BOTH) {}
};

PathPrefilter::PathPrefilter(const std::vector<std::string>& patterns) {
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_max_mem(regex_util::kRegexMemoryBudget);
  set_ = std::make_unique<Set>(opts);
  bool any_regex = false;
  for (const auto& p : patterns) {
    if (p.empty()) continue;
    if (!pattern_has_regex_syntax(p)) {
      literals_.push_back(p);
      continue;
    }
    // A pattern that does not compile matches nothing, here as in anchored_is_match.
    if (!compiled(p)) continue;
    if (set_->set.Add("(?:" + vantrel_core::matching::with_unicode_classes(p) + ")", nullptr) < 0) {
      always_ = true;
      continue;
    }
    any_regex = true;
  }
  if (!any_regex) {
    set_.reset();
  } else if (!set_->set.Compile()) {
    always_ = true;
  }
}

PathPrefilter::~PathPrefilter() = default;

bool PathPrefilter::may_match(std::string_view path) const {
  if (always_) return true;
  if (path.empty()) return false;
  for (const auto& l : literals_) {
    if (path.find(l) != std::string_view::npos) return true;
  }
  return set_ && set_->set.Match(path, nullptr);
}

std::vector<std::string_view> app_rule_legs(std::string_view rule) {
  std::vector<std::string_view> legs;
  int paren = 0, cls = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < rule.size(); ++i) {
    char c = rule[i];
    if (c == '\\') {
      ++i;
    } else if (c == '(' && cls == 0) {
      ++paren;
    } else if (c == ')' && cls == 0) {
      paren = std::max(paren - 1, 0);
    } else if (c == '[') {
      ++cls;
      if (i + 1 < rule.size() && rule[i + 1] == '^') ++i;
      if (i + 1 < rule.size() && rule[i + 1] == ']') ++i;
    } else if (c == ']') {
      cls = std::max(cls - 1, 0);
    } else if (c == '|' && paren == 0 && cls == 0) {
      legs.push_back(rule.substr(start, i - start));
      start = i + 1;
    }
  }
  std::string_view rest = rule.substr(std::min(start, rule.size()));
  if (paren == 0 && cls == 0) {
    legs.push_back(rest);
  } else {
    std::size_t s = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      if (i == rest.size() || rest[i] == '|') {
        legs.push_back(rest.substr(s, i - s));
        s = i + 1;
      }
    }
  }
  std::erase_if(legs, [](std::string_view l) { return l.empty(); });
  return legs;
}

std::optional<CaughtDisguise> AppMatch::disguise(std::string_view executable, std::int64_t now_ms) const {
  namespace dg = app_fingerprint::disguise;
  if (axis != MatchAxis::Fingerprint || !kind) return std::nullopt;
  if (dg::is_own_install(*kind, executable, source)) return std::nullopt;
  vantrel_daemon_shared::disguise::DisguiseEvent event{pattern, dg::real_app_name(*kind, source).value_or(""),
                                                       std::string(executable), now_ms};
  return CaughtDisguise{std::move(event), vantrel_runtime::sanitize_utf8(source), *kind};
}

}  // namespace vantrel_daemon_executor::app_blocker
