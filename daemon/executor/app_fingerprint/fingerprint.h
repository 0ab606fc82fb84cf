// What an executable file is, independent of its name and place: its fingerprints, the outcomes of
// reading a file for them, and the positional reads the readers work through.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel_daemon_executor::app_fingerprint {

namespace fs = std::filesystem;

enum class FingerprintKind {
  ElfBuildId,  // the GNU build-id note of an ELF image
};
std::string_view kind_name(FingerprintKind k);  // "elf-build-id"
std::optional<FingerprintKind> kind_from_name(std::string_view name);

struct Fingerprint {
  FingerprintKind kind = FingerprintKind::ElfBuildId;
  std::vector<std::uint8_t> id;  // at least one byte
  bool operator==(const Fingerprint&) const = default;
  auto operator<=>(const Fingerprint&) const = default;
  // A blocked fingerprint admits a candidate exactly when the two are equal.
  bool admits(const Fingerprint& candidate) const { return *this == candidate; }
};

// Lowercase hexadecimal, two digits a byte, no separator.
std::string hex(std::span<const std::uint8_t> bytes);

struct Fingerprints {
  std::vector<Fingerprint> list;  // never empty
  bool operator==(const Fingerprints&) const = default;
};
struct Unrecognized {
  bool operator==(const Unrecognized&) const = default;
};
struct NotApplicable {
  std::string_view reason;  // a constant text
  bool operator==(const NotApplicable&) const = default;
};
struct Unavailable {
  bool operator==(const Unavailable&) const = default;
};
using FileFacts = std::variant<Fingerprints, Unrecognized, NotApplicable, Unavailable>;

// Positional reads that never move a file cursor.
class ReadAt {
 public:
  virtual ~ReadAt() = default;
  // Up to buf.size() bytes at `offset`; 0 at end of file; -1 on an error.
  virtual std::int64_t read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const = 0;
};

// Reads from bytes in memory (tests, fuzzing).
class BytesReadAt final : public ReadAt {
 public:
  explicit BytesReadAt(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::int64_t read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// One version of a file: all five values must match for a file to be that version.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, mtime_s = 0, mtime_ns = 0, size = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity of(const struct stat& st);
};
struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& i) const;
};

// The metadata of `path`, links followed; none when it cannot be read or is not a regular file.
std::optional<struct stat> regular_file_stat(const fs::path& path);

// An open file, closed with its owner.
class OpenFile final : public ReadAt {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() override;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  std::int64_t read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const override;

 private:
  int fd_;
};

// Opens `path` read-only without blocking (a FIFO or device put in its place cannot hang the caller)
// and returns it only when the open file is a regular file of exactly `identity`.
std::unique_ptr<OpenFile> open_as(const fs::path& path, const FileIdentity& identity);

}  // namespace vantrel_daemon_executor::app_fingerprint
