// A scriptable packet filter for tests: records every call and answers what the test sets.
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
  // When set, the named operation fails with this text ("inspect", "load", "replace_allowed",
  // "remove", "kill_states", "coverage").
  std::map<std::string, std::string> failures;
  std::vector<std::string> calls;

  vantrel_runtime::Result<KernelState> inspect() override {
    if (auto f = fail_for("inspect")) return std::unexpected(*f);
    return kernel;
  }
  vantrel_runtime::Result<void> load(const Ruleset& ruleset) override {
    if (auto f = fail_for("load")) return std::unexpected(*f);
    kernel = KernelState{true, ruleset.label};
    allowed.clear();
    return {};
  }
  vantrel_runtime::Result<void> replace_allowed(const std::vector<asio::ip::address>& addresses) override {
    if (auto f = fail_for("replace_allowed")) return std::unexpected(*f);
    allowed = addresses;
    return {};
  }
  vantrel_runtime::Result<void> remove() override {
    if (auto f = fail_for("remove")) return std::unexpected(*f);
    kernel = KernelState{};
    allowed.clear();
    return {};
  }
  vantrel_runtime::Result<void> kill_states() override {
    if (auto f = fail_for("kill_states")) return std::unexpected(*f);
    return {};
  }
  vantrel_runtime::Result<std::optional<CoverageNote>> coverage_note() override {
    if (auto f = fail_for("coverage")) return std::unexpected(*f);
    return note;
  }

  size_t count(const std::string& op) const {
    size_t n = 0;
    for (const auto& c : calls) n += c == op;
    return n;
  }

 private:
  std::optional<vantrel_runtime::Error> fail_for(const std::string& op) {
    calls.push_back(op);
    auto it = failures.find(op);
    if (it == failures.end()) return std::nullopt;
    return vantrel_runtime::Error(it->second);
  }
};

}  // namespace vantrel_platform::packet_filter
