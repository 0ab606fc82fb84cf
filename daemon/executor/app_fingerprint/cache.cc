#include "daemon/executor/app_fingerprint/cache.h"

#include "daemon/executor/app_fingerprint/elf.h"

namespace vantrel_daemon_executor::app_fingerprint {

FingerprintCache::FingerprintCache() : reader_(read_elf) {}

FileFacts FingerprintCache::facts(const FileIdentity& identity, const fs::path& path) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(identity); it != map_.end()) return it->second;
  }
  auto file = open_as(path, identity);
  if (!file) return Unavailable{};
  reads_.fetch_add(1);
  FileFacts facts = reader_(*file, identity.size);
  std::lock_guard lock(mutex_);
  if (map_.size() >= kCacheCapacity && !map_.contains(identity)) map_.clear();
  return map_.try_emplace(identity, std::move(facts)).first->second;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
