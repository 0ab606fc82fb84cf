#include "daemon/browser_bridge/browser_rules.h"

#include <algorithm>
#include <limits>

#include "core/patterns/entry_forms.h"
#include "core/patterns/regex_util.h"
#include "daemon/browser_bridge/embedded_block_domains.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_daemon_browser_bridge::browser_rules {

namespace {
constexpr std::string_view kTarget = "vantrel_daemon_browser_bridge::browser_rules";

std::vector<std::string> sorted(const vantrel_core::regex_util::NameSet& set) {
  std::vector<std::string> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Values are compared by their compact text, so a setting whose written form changes (1 to 1.0,
// key order of an ordered document) reaches the browsers too.
bool same_value(const std::optional<nlohmann::json>& a, const nlohmann::json& b) {
  if (!a) return false;
  auto text = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return text(*a) == text(b);
}
}  // namespace

std::shared_ptr<BrowserRulesHub> BrowserRulesHub::create() {
  return std::shared_ptr<BrowserRulesHub>(new BrowserRulesHub());
}

void BrowserRulesHub::advance_epoch() {
  if (snapshot_.epoch != std::numeric_limits<std::uint64_t>::max()) ++snapshot_.epoch;
}

bool BrowserRulesHub::publish_url_rules(BrowserUrlRulesPayload url_rules,
                                        std::optional<BrowserUrlRemapsPayload> remaps) {
  std::uint64_t epoch;
  {
    std::unique_lock lock(mutex_);
    bool remaps_changed = remaps && *remaps != snapshot_.remaps;
    bool rules_changed = url_rules != snapshot_.url_rules;
    if (!remaps_changed && !rules_changed) return false;
    advance_epoch();
    snapshot_.url_rules = std::move(url_rules);
    if (remaps) snapshot_.remaps = std::move(*remaps);
    epoch = snapshot_.epoch;
  }
  VLOG_DEBUG(kTarget, "browser rules published", {"subsystem", "bridge"}, {"direction", "internal"},
             {"epoch", epoch});
  notify();
  return true;
}

bool BrowserRulesHub::set_merged(MergedSetting setting, std::optional<nlohmann::json> value) {
  {
    std::unique_lock lock(mutex_);
    MergedSlot& slot = snapshot_.merged[static_cast<std::size_t>(setting)];
    if (value) {
      if (same_value(slot.value, *value)) return false;
      slot.value = std::move(value);
      slot.cleared_at_epoch = 0;
      advance_epoch();
    } else {
      if (!slot.value) return false;
      slot.value.reset();
      advance_epoch();
      slot.cleared_at_epoch = snapshot_.epoch;
    }
  }
  notify();
  return true;
}

bool BrowserRulesHub::set_block_embedded_content(bool on) {
  {
    std::unique_lock lock(mutex_);
    if (snapshot_.block_embedded_content == on) return false;
    snapshot_.block_embedded_content = on;
    advance_epoch();
  }
  notify();
  return true;
}

bool BrowserRulesHub::block_embedded_content() const {
  std::shared_lock lock(mutex_);
  return snapshot_.block_embedded_content;
}

void BrowserRulesHub::notify() {
  std::uint64_t epoch;
  {
    std::shared_lock lock(mutex_);
    epoch = snapshot_.epoch;
  }
  epochs_.send(epoch);
}

BrowserRulesSnapshot BrowserRulesHub::snapshot() const {
  std::shared_lock lock(mutex_);
  return snapshot_;
}

std::uint64_t BrowserRulesHub::epoch() const {
  std::shared_lock lock(mutex_);
  return snapshot_.epoch;
}

BrowserUrlRulesPayload browser_rules_payload(
    const vantrel_core::regex_util::CompiledBlockedPatterns& patterns, bool expand_embedded) {
  BrowserUrlRulesPayload out;
  out.domain_literals = sorted(patterns.blocked_domain_set());
  if (expand_embedded)
    out.domain_literals = embedded_block_domains::expand_embedded_block_domains(out.domain_literals);
  out.priority_domain_literals = sorted(patterns.priority_domain_set());
  out.regex_fragments = joined(patterns.blocked_regex_sources(), patterns.blocked_prefix_fragments());
  auto exceptions = patterns.exception_domain_set();
  exceptions.emplace(vantrel_core::entry_forms::kProductWebDomain);
  out.exception_domain_literals = sorted(exceptions);
  out.exception_regex_fragments =
      joined(patterns.exception_regex_sources(), patterns.exception_prefix_fragments());
  return out;
}

}  // namespace vantrel_daemon_browser_bridge::browser_rules
