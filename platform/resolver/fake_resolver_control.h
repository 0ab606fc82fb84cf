// A scriptable resolver control for tests: services with their servers in memory, a log of every call,
// and failures injected per call and service.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/resolver/resolver_control.h"

namespace vantrel_platform::resolver {

class FakeResolverControl final : public ResolverControl {
 public:
  enum class Op { kRight, kList, kGet, kPoint, kRestore };

  // The services in list order, each with its servers.
  void set_services(std::vector<std::pair<std::string, std::vector<std::string>>> services) {
    std::lock_guard lock(mu_);
    order_.clear();
    servers_.clear();
    for (auto& [name, list] : services) {
      order_.push_back(name);
      servers_[name] = std::move(list);
    }
  }
  // The next calls of `op` on `service` (any service when empty) fail with `text`, `times` times.
  void fail(Op op, std::string service, std::string text, int times = 1000) {
    std::lock_guard lock(mu_);
    failures_[{op, std::move(service)}] = {std::move(text), times};
  }
  void heal() {
    std::lock_guard lock(mu_);
    failures_.clear();
  }
  std::vector<std::string> servers_of(const std::string& service) {
    std::lock_guard lock(mu_);
    return servers_[service];
  }
  // Every call so far: "right", "list", "get <service>", "point <service>", "restore <service> [addr...]".
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // Counts changes (point and restore) only.
  int changes() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_)
      if (c.starts_with("point ") || c.starts_with("restore ")) ++n;
    return n;
  }

  vantrel_runtime::Result<void> check_right() override {
    std::lock_guard lock(mu_);
    calls_.push_back("right");
    if (auto e = failure(Op::kRight, "")) return vantrel_runtime::fail(*e);
    return {};
  }
  vantrel_runtime::Result<std::vector<std::string>> list_services() override {
    std::lock_guard lock(mu_);
    calls_.push_back("list");
    if (auto e = failure(Op::kList, "")) return vantrel_runtime::fail(*e);
    return order_;
  }
  vantrel_runtime::Result<std::vector<std::string>> get_servers(const std::string& service) override {
    std::lock_guard lock(mu_);
    calls_.push_back("get " + service);
    if (auto e = failure(Op::kGet, service)) return vantrel_runtime::fail(*e);
    auto it = servers_.find(service);
    if (it == servers_.end()) return vantrel_runtime::fail("no such service: " + service);
    return it->second;
  }
  vantrel_runtime::Result<void> point_at_loopback(const std::string& service) override {
    std::lock_guard lock(mu_);
    calls_.push_back("point " + service);
    if (auto e = failure(Op::kPoint, service)) return vantrel_runtime::fail(*e);
    if (!servers_.contains(service)) return vantrel_runtime::fail("no such service: " + service);
    servers_[service] = {kLoopbackResolver};
    return {};
  }
  vantrel_runtime::Result<void> restore_servers(const std::string& service,
                                                const std::vector<std::string>& servers) override {
    std::lock_guard lock(mu_);
    std::string call = "restore " + service;
    for (const auto& s : servers) call += " " + s;
    calls_.push_back(call);
    if (auto e = failure(Op::kRestore, service)) return vantrel_runtime::fail(*e);
    if (!servers_.contains(service)) return vantrel_runtime::fail("no such service: " + service);
    servers_[service] = servers;
    return {};
  }

 private:
  std::optional<std::string> failure(Op op, const std::string& service) {
    for (const auto& key : {std::pair{op, service}, std::pair{op, std::string()}}) {
      auto it = failures_.find(key);
      if (it == failures_.end() || it->second.second <= 0) continue;
      --it->second.second;
      return it->second.first;
    }
    return std::nullopt;
  }

  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::vector<std::string>> servers_;
  std::map<std::pair<Op, std::string>, std::pair<std::string, int>> failures_;
  std::vector<std::string> calls_;
};

}  // namespace vantrel_platform::resolver
