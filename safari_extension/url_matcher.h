// Whether one URL is blocked by the daemon's browser rules as the Safari handler holds them. Exceptions
// always win; hosts and URLs are compared exactly as written (the daemon writes them normalised), so
// nothing is lowered, trimmed or decoded here.
//
// A check builds no string: the URL is read as a view, its host found in one pass, and the name sets
// are the daemon's hashed `NameSet`, searched by view and skipping parent domains of a dot count no
// listed name has.
//
// Each fragment list compiles to one anchored alternation "^(f1|f2|...)$" with RE2 rather than an ICU
// engine: RE2 runs in linear time and bounded memory, and the daemon writes its fragments in the
// common subset of both syntaxes (no back-references or look-around).
#pragma once

#include <re2/re2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/patterns/regex_util.h"

namespace vantrel_safari_extension::url_matcher {

using NameSet = vantrel_core::regex_util::NameSet;

class UrlBlockMatcher {
 public:
  // Replaces everything from a rules object (seven lists; a missing or mistyped list is empty).
  void rebuild(const nlohmann::json& rules);
  // Replaces only the three exception fields.
  void rebuild_exceptions(const nlohmann::json& rules);
  // For a matcher whose blocked domains came from the domains file: adds the priority domains and
  // the URL literals, takes a non-empty expression list, and replaces the exceptions.
  void merge_priority_and_url_literals(const nlohmann::json& rules);
  void set_blocked_domains(NameSet domains) { blocked_domains_ = std::move(domains); }
  const NameSet& blocked_domains() const { return blocked_domains_; }
  bool matches(std::string_view url) const;
  bool empty() const { return blocked_domains_.empty() && blocked_urls_.empty() && !combined_regex_; }
  // Ready to block: a blocked domain, a blocked URL or a combined expression (exceptions do not count).
  bool ready() const { return !empty(); }

  static std::optional<std::string_view> host_from_url(std::string_view url);
  static bool is_ipv4_literal(std::string_view host);
  static bool host_matches_domain_set(std::string_view host, const NameSet& set);

 private:
  NameSet blocked_domains_, blocked_urls_, exception_domains_, exception_urls_;
  std::shared_ptr<const RE2> combined_regex_, exception_regex_;
};

}  // namespace vantrel_safari_extension::url_matcher
