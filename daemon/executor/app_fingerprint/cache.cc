#include "daemon/executor/app_fingerprint/cache.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "daemon/executor/app_fingerprint/asar.h"
#include "daemon/executor/app_fingerprint/elf.h"
#include "daemon/executor/app_fingerprint/macho.h"

namespace vantrel_daemon_executor::app_fingerprint {

FileFacts read_file_facts(const ReadAt& file, std::uint64_t len) {
  std::array<std::uint8_t, 4> magic{};
  if (len < 4 || file.read_at(magic, 0) != 4) return MachOReader::read(file, len);
  if (magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') return read_elf(file, len);
  if (is_macho_magic(magic)) return MachOReader::read(file, len);
  return AppPackageReader::read(file, len);
}

FingerprintCache::FingerprintCache() : reader_(read_file_facts) {}

std::optional<Fingerprint> content_sha256(const ReadAt& file, std::uint64_t len) {
  if (len < 1 || len > kMaxHashedBytes) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (std::uint64_t done = 0; done < len;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(len - done, buf.size()));
    auto n = file.read_at(std::span(buf).first(want), done);
    if (n <= 0) return std::nullopt;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    done += static_cast<std::uint64_t>(n);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return Fingerprint::content_sha256(len, digest);
}

std::shared_ptr<FingerprintCache::Entry> FingerprintCache::entry(const FileIdentity& identity) {
  std::lock_guard lock(mutex_);
  if (map_.size() >= kCacheCapacity && !map_.contains(identity)) map_.clear();
  auto& slot = map_[identity];
  if (!slot) slot = std::make_shared<Entry>();
  return slot;
}

std::size_t FingerprintCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

namespace {

// The SHA-256 over the extents of `file`, in order, read in 64 KiB pieces.
std::optional<Fingerprint> extents_sha256(const ReadAt& file, const std::vector<Extent>& extents,
                                          std::uint64_t total) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (const auto& x : extents) {
    for (std::uint64_t done = 0; done < x.size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(x.size - done, buf.size()));
      auto n = file.read_at(std::span(buf).first(want), x.offset + done);
      if (n <= 0) return std::nullopt;
      if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
      done += static_cast<std::uint64_t>(n);
    }
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) return std::nullopt;
  return Fingerprint::elf_exec_segments(total, digest);
}

}  // namespace

std::optional<FingerprintCache::ExecSegments> FingerprintCache::segments_of(Entry& entry,
                                                                            const FileIdentity& identity,
                                                                            const fs::path& path) {
  return entry.segments.get_or_fill([&]() -> std::optional<ExecSegments> {
    auto file = open_as(path, identity);
    if (!file) return std::nullopt;
    ExecSegments found;
    if (auto extents = elf_executable_segments(*file, identity.size)) {
      for (const auto& x : *extents) found.length += x.size;
      if (found.length <= kMaxHashedBytes) found.extents = std::move(*extents);
    }
    if (found.extents.empty()) found.length = 0;
    return found;
  });
}

std::optional<std::uint64_t> FingerprintCache::exec_length(const FileIdentity& identity,
                                                           const fs::path& path) {
  auto s = segments_of(*entry(identity), identity, path);
  if (!s || s->length == 0) return std::nullopt;
  return s->length;
}

std::optional<Fingerprint> FingerprintCache::exec_segments(const FileIdentity& identity, const fs::path& path,
                                                           const std::set<std::uint64_t>* lengths) {
  const auto cell = entry(identity);
  auto s = segments_of(*cell, identity, path);
  if (!s || s->length == 0 || (lengths && !lengths->contains(s->length))) return std::nullopt;
  // Concurrent callers wait for the one hashing and share its print.
  auto print = cell->exec_print.get_or_fill([&]() -> std::optional<std::optional<Fingerprint>> {
    auto file = open_as(path, identity);
    if (!file) return std::nullopt;
    hashed_.fetch_add(1);
    return extents_sha256(*file, s->extents, s->length);
  });
  if (!print) return std::nullopt;
  return std::move(*print);
}

FileFacts FingerprintCache::facts(const FileIdentity& identity, const fs::path& path) {
  auto value = entry(identity)->facts.get_or_fill([&]() -> std::optional<FileFacts> {
    auto file = open_as(path, identity);
    if (!file) return std::nullopt;
    reads_.fetch_add(1);
    return reader_(*file, identity.size);
  });
  if (!value) return Unavailable{};
  return std::move(*value);
}

std::optional<Fingerprint> FingerprintCache::content(const FileIdentity& identity, const fs::path& path) {
  auto value = entry(identity)->content.get_or_fill([&]() -> std::optional<std::optional<Fingerprint>> {
    auto file = open_as(path, identity);
    if (!file) return std::nullopt;
    hashed_.fetch_add(1);
    return content_sha256(*file, identity.size);
  });
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace vantrel_daemon_executor::app_fingerprint
