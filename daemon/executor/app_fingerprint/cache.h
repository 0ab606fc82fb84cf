// Remembers, per file version, what the reader found, so the blocker's every tick and every launch
// check read each version of each executable at most once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "daemon/executor/app_fingerprint/elf.h"
#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::size_t kCacheCapacity = 8192;
inline constexpr std::uint64_t kMaxHashedBytes = 0x20000000;  // 512 MiB

// The SHA-256 of the first `len` bytes of `file`, read in 64 KiB pieces; none for a length of 0 or
// above 512 MiB, or a file that ends early.
std::optional<Fingerprint> content_sha256(const ReadAt& file, std::uint64_t len);

// The reader this machine uses: ELF images by their build-id note, Mach-O images (thin or universal,
// and files too short to tell) by their UUIDs and signature, anything else as an application package.
FileFacts read_file_facts(const ReadAt& file, std::uint64_t len);

// A value filled at most once. Whoever asks while the first filler works waits for it and shares its
// value; a filler that gives up (the file could not be opened as that version) leaves it empty.
template <class T>
class WriteOnce {
 public:
  template <class Fill>  // Fill: () -> std::optional<T>; none leaves the cell empty
  std::optional<T> get_or_fill(Fill&& fill) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = fill();
    return value_;
  }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
};

class FingerprintCache {
 public:
  using Reader = std::function<FileFacts(const ReadAt&, std::uint64_t len)>;

  // The loadable executable segments of one ELF version.
  struct ExecSegments {
    std::vector<Extent> extents;  // empty: not an ELF image with executable segments
    std::uint64_t length = 0;
  };
  // What is known of one file version: each cell is filled at most once.
  struct Entry {
    WriteOnce<FileFacts> facts;
    WriteOnce<std::optional<Fingerprint>> content;
    WriteOnce<ExecSegments> segments;
    WriteOnce<std::optional<Fingerprint>> exec_print;
  };

  // read_file_facts unless another reader is given.
  FingerprintCache();
  explicit FingerprintCache(Reader reader) : reader_(std::move(reader)) {}

  // The entry of `identity`, made empty when there is none. The map holds at most 8192 entries: a
  // new identity beyond that empties it as a whole first.
  std::shared_ptr<Entry> entry(const FileIdentity& identity);

  // The facts of `path` as the version `identity`; Unavailable (not remembered) when the file cannot
  // be opened as that version.
  FileFacts facts(const FileIdentity& identity, const fs::path& path);

  // The "content-sha256" of `path` as the version `identity`: files of 1 byte to 512 MiB, hashed
  // once per version; none when the file cannot be opened as that version or ends early.
  std::optional<Fingerprint> content(const FileIdentity& identity, const fs::path& path);

  // The "elf-exec-segments" print of `path` as the version `identity`: the SHA-256 of its loadable
  // executable segments, for an ELF image whose segments come to a length in `lengths` (any length
  // when null) of 1 byte to 512 MiB. None otherwise, or when the file cannot be opened as that version.
  // The segments are found once per version and hashed at most once, and only when the length asks.
  std::optional<Fingerprint> exec_segments(const FileIdentity& identity, const fs::path& path,
                                           const std::set<std::uint64_t>* lengths);
  // The executable segments' length of `path` as the version `identity`; none for a file that is not
  // an ELF image with them.
  std::optional<std::uint64_t> exec_length(const FileIdentity& identity, const fs::path& path);

  std::uint64_t reads() const { return reads_.load(); }
  std::uint64_t hashed() const { return hashed_.load(); }
  std::size_t size() const;

 private:
  Reader reader_;
  mutable std::mutex mutex_;  // the map only; never held during file work
  std::unordered_map<FileIdentity, std::shared_ptr<Entry>, FileIdentityHash> map_;
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> hashed_{0};
  // Finds (or remembers) the segments of `identity` in its entry; none when the file cannot be
  // opened as it.
  std::optional<ExecSegments> segments_of(Entry& entry, const FileIdentity& identity, const fs::path& path);
};

}  // namespace vantrel_daemon_executor::app_fingerprint
