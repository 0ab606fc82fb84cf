// A scriptable system resolver for tests.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "platform/resolver/system_resolver.h"

namespace vantrel_platform::resolver {

class FakeSystemResolver final : public SystemResolver {
 public:
  std::atomic<int> flushes{0};
  std::atomic<int> releases{0};
  std::optional<std::string> flush_error;
  std::vector<std::string> released;

  vantrel_runtime::Result<void> flush_cache() override {
    flushes.fetch_add(1);
    std::lock_guard lock(mu_);
    if (flush_error) return vantrel_runtime::fail(*flush_error);
    return {};
  }
  vantrel_runtime::Result<std::vector<std::string>> release_loopback() override {
    releases.fetch_add(1);
    std::lock_guard lock(mu_);
    return released;
  }

 private:
  std::mutex mu_;
};

}  // namespace vantrel_platform::resolver
