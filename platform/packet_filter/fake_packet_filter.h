// A scriptable packet filter for tests: records every call and answers what the test sets. Calls
// are serialised inside; the public fields are for the test to set and read while nothing runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/packet_filter/packet_filter.h"

namespace vantrel_platform::packet_filter {

class FakePacketFilter final : public PacketFilter {
 public:
  // What the kernel holds, as the fake sees it; load and remove change it.
  KernelState kernel;
  std::vector<asio::ip::address> allowed;
  std::optional<CoverageNote> note;
  // The DNS steering table as the fake sees it, and the rules last loaded into it.
  KernelState steering;
  std::optional<DnsSteeringRules> steering_rules;
  // When set, the named operation fails with this text ("inspect", "load", "replace_allowed",
  // "remove", "kill_states", "coverage", "inspect_dns_steering", "load_dns_steering",
  // "remove_dns_steering").
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;

  vantrel_runtime::Result<KernelState> inspect() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("inspect")) return std::unexpected(*f);
    return kernel;
  }
  vantrel_runtime::Result<void> load(const Ruleset& ruleset) override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("load")) return std::unexpected(*f);
    kernel = KernelState{true, ruleset.label};
    allowed.clear();
    return {};
  }
  vantrel_runtime::Result<void> replace_allowed(const std::vector<asio::ip::address>& addresses) override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("replace_allowed")) return std::unexpected(*f);
    allowed = addresses;
    return {};
  }
  vantrel_runtime::Result<void> remove() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("remove")) return std::unexpected(*f);
    kernel = KernelState{};
    allowed.clear();
    return {};
  }
  vantrel_runtime::Result<void> kill_states() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("kill_states")) return std::unexpected(*f);
    return {};
  }
  vantrel_runtime::Result<std::optional<CoverageNote>> coverage_note() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("coverage")) return std::unexpected(*f);
    return note;
  }
  vantrel_runtime::Result<KernelState> inspect_dns_steering() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("inspect_dns_steering")) return std::unexpected(*f);
    return steering;
  }
  vantrel_runtime::Result<void> load_dns_steering(const DnsSteeringRules& rules) override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("load_dns_steering")) return std::unexpected(*f);
    steering = KernelState{true, rules.label};
    steering_rules = rules;
    return {};
  }
  vantrel_runtime::Result<void> remove_dns_steering() override {
    std::lock_guard lock(mu_);
    if (auto f = fail_for("remove_dns_steering")) return std::unexpected(*f);
    steering = KernelState{};
    steering_rules.reset();
    return {};
  }

  size_t count(const std::string& op) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls) n += c == op;
    return n;
  }

 private:
  // The kill switch and the DNS steering call in from their own locks, so from two threads at once.
  mutable std::mutex mu_;

  std::optional<vantrel_runtime::Error> fail_for(const std::string& op) {
    calls.push_back(op);
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return vantrel_runtime::Error(it->second);
  }
};

}  // namespace vantrel_platform::packet_filter
