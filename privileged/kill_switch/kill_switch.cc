#include "privileged/kill_switch/kill_switch.h"

#include <algorithm>

#include "shared/runtime/try.h"
#include "shared/types/telemetry/log.h"

namespace vantrel_privileged::kill_switch {
namespace pf = vantrel_platform::packet_filter;

namespace {
constexpr std::string_view kTarget = "vantrel_privileged::kill_switch";
}

bool LearnedAddrs::Order::operator()(const asio::ip::address& a, const asio::ip::address& b) const {
  if (a.is_v4() != b.is_v4()) return a.is_v4();
  if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
  return a.to_v6().to_bytes() < b.to_v6().to_bytes();
}

bool LearnedAddrs::learn(const std::vector<asio::ip::address>& addrs, std::uint32_t ttl,
                         std::chrono::steady_clock::time_point now) {
  auto expiry = now + std::chrono::seconds(std::clamp(ttl, kMinLearnedTtl, kMaxLearnedTtl));
  bool added = false;
  for (const auto& a : addrs) {
    auto [it, inserted] = addrs_.emplace(a, expiry);
    if (inserted)
      added = true;
    else
      it->second = std::max(it->second, expiry);
  }
  return added;
}

bool LearnedAddrs::expire(std::chrono::steady_clock::time_point now) {
  return std::erase_if(addrs_, [&](const auto& kv) { return kv.second <= now; }) > 0;
}

std::vector<asio::ip::address> LearnedAddrs::addresses() const {
  std::vector<asio::ip::address> out;
  out.reserve(addrs_.size());
  for (const auto& [a, _] : addrs_) out.push_back(a);
  return out;
}

std::optional<std::chrono::steady_clock::time_point> LearnedAddrs::expiry_of(
    const asio::ip::address& a) const {
  auto it = addrs_.find(a);
  if (it == addrs_.end()) return std::nullopt;
  return it->second;
}

KillSwitch::KillSwitch(std::shared_ptr<PacketFilter> filter, asio::ip::udp::endpoint dns_proxy,
                       asio::ip::udp::endpoint upstream, Clock clock)
    : filter_(std::move(filter)),
      ruleset_{dns_proxy, upstream, std::string(pf::kRuleLabel)},
      clock_(std::move(clock)) {}

vantrel_runtime::Result<Raised> KillSwitch::raise() {
  std::lock_guard lock(mu_);
  auto state = VANTREL_TRY(filter_->inspect());
  bool in_place = state.present && state.label == ruleset_.label;
  if (!in_place) {
    VANTREL_TRY_VOID(filter_->load(ruleset_));
  }
  bool was = raised_;
  if (!was) {
    if (auto killed = filter_->kill_states(); !killed)
      VLOG_WARN(kTarget, "could not kill pre-block states: " + killed.error().message);
  }
  raised_ = true;
  VANTREL_TRY_VOID(filter_->replace_allowed(learned_.addresses()));
  auto note = VANTREL_TRY(filter_->coverage_note());
  if (note && note->reach == pf::CoverageNote::Reach::None) return vantrel_runtime::fail(note->text);
  if (!was) VLOG_INFO(kTarget, "kill switch raised in nftables table inet vantrel");
  return Raised{note ? std::optional<std::string>(note->text) : std::nullopt, !was};
}

vantrel_runtime::Result<bool> KillSwitch::lower() {
  std::lock_guard lock(mu_);
  auto state = VANTREL_TRY(filter_->inspect());
  bool ours = state.present && state.label && state.label->starts_with(pf::kRuleLabelPrefix);
  if (!state.present || (!ours && !raised_)) {
    // Nothing of ours in the kernel: whatever this process believed, the switch is down now.
    bool was = raised_;
    raised_ = false;
    learned_.clear();
    return was;
  }
  VANTREL_TRY_VOID(filter_->remove());
  raised_ = false;
  learned_.clear();
  VLOG_INFO(kTarget, "kill switch lowered (nftables table inet vantrel removed)");
  return true;
}

Adoption KillSwitch::adopt_kernel_state() {
  auto state = filter_->inspect();
  if (!state) return Adoption::Undetermined;
  if (!state->present || !state->label || !state->label->starts_with(pf::kRuleLabelPrefix))
    return Adoption::None;
  std::lock_guard lock(mu_);
  raised_ = true;
  learned_.clear();
  if (auto emptied = filter_->replace_allowed({}); !emptied)
    VLOG_WARN(kTarget, "could not empty the adopted kill switch's table: " + emptied.error().message);
  return Adoption::Adopted;
}

vantrel_runtime::Result<void> KillSwitch::allow_resolved_addrs(const std::vector<asio::ip::address>& addrs,
                                                               std::uint32_t ttl) {
  std::lock_guard lock(mu_);
  if (!raised_) return {};
  if (!learned_.learn(addrs, ttl, clock_())) return {};
  return filter_->replace_allowed(learned_.addresses());
}

vantrel_runtime::Result<void> KillSwitch::expire() {
  std::lock_guard lock(mu_);
  if (!raised_) return {};
  if (!learned_.expire(clock_())) return {};
  return filter_->replace_allowed(learned_.addresses());
}

bool KillSwitch::is_raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

std::vector<asio::ip::address> KillSwitch::learned() const {
  std::lock_guard lock(mu_);
  return learned_.addresses();
}

}  // namespace vantrel_privileged::kill_switch
