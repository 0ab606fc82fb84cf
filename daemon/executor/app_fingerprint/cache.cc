#include "daemon/executor/app_fingerprint/cache.h"

#include <array>

#include "daemon/executor/app_fingerprint/asar.h"
#include "daemon/executor/app_fingerprint/elf.h"
#include "daemon/executor/app_fingerprint/macho.h"

namespace vantrel_daemon_executor::app_fingerprint {

FileFacts read_file_facts(const ReadAt& file, std::uint64_t len) {
  std::array<std::uint8_t, 4> magic{};
  if (len < 4 || file.read_at(magic, 0) != 4) return read_macho(file, len);
  if (magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') return read_elf(file, len);
  if (is_macho_magic(magic)) return read_macho(file, len);
  return read_app_package(file, len);
}

FingerprintCache::FingerprintCache() : reader_(read_file_facts) {}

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
