// A scripted root helper for control DNS and teardown tests: every call logged by method name, and
// each method's answer set by the test.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/server/helper/privileged_calls.h"

namespace vantrel_daemon_server::testing {

class FakePrivilegedCalls final : public privileged_calls::PrivilegedCalls {
 public:
  // The method answers with this error text from now on ("EnsureDnsProxy", "FlushSystemDnsCache",
  // "ClearDnsPolicy", "UnblockInternet", "Ping"); every method succeeds until told otherwise.
  void fail(const std::string& method, std::string text) {
    std::lock_guard lock(mu_);
    failures_[method] = std::move(text);
  }
  void fail_all(const std::string& text) {
    for (const char* m :
         {"EnsureDnsProxy", "FlushSystemDnsCache", "ClearDnsPolicy", "UnblockInternet", "Ping"})
      fail(m, text);
  }
  void reset() {
    std::lock_guard lock(mu_);
    failures_.clear();
    calls_.clear();
    lock_held_ = false;
  }
  void set_lock_held(bool held) {
    std::lock_guard lock(mu_);
    lock_held_ = held;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int count(const std::string& method) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c == method;
    return n;
  }

  asio::awaitable<vantrel_runtime::Result<void>> ensure_dns_proxy() override {
    co_return answer("EnsureDnsProxy");
  }
  asio::awaitable<vantrel_runtime::Result<void>> flush_system_dns_cache() override {
    co_return answer("FlushSystemDnsCache");
  }
  asio::awaitable<vantrel_runtime::Result<void>> clear_dns_policy() override {
    co_return answer("ClearDnsPolicy");
  }
  asio::awaitable<vantrel_runtime::Result<void>> unblock_internet() override {
    co_return answer("UnblockInternet");
  }
  asio::awaitable<vantrel_runtime::Result<std::string>> ping_for_instance_id() override {
    if (auto r = answer("Ping"); !r) co_return std::unexpected(r.error());
    co_return std::string("helper-1");
  }
  bool lock_held() override {
    std::lock_guard lock(mu_);
    return lock_held_;
  }

 private:
  vantrel_runtime::Result<void> answer(const std::string& method) {
    std::lock_guard lock(mu_);
    calls_.push_back(method);
    if (auto it = failures_.find(method); it != failures_.end()) return vantrel_runtime::fail(it->second);
    return {};
  }

  std::mutex mu_;
  std::map<std::string, std::string> failures_;
  std::vector<std::string> calls_;
  bool lock_held_ = false;
};

}  // namespace vantrel_daemon_server::testing
