// What an executable file is, independent of its name and place: its fingerprints, the outcomes of
// reading a file for them, and the positional reads the readers work through.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel_daemon_executor::app_fingerprint {

namespace fs = std::filesystem;

// The kinds this system reads. Build kinds name one build of one file; identity kinds name a
// product or its publisher, whichever build it is. The Windows kinds (a version resource, an image
// hash) are left out: nothing here reads them, and their signer-aware admission only matters for
// them, so a blocked fingerprint admits exactly an equal one. ElfExecSegments is this system's own:
// it still knows an ELF program whose build-id was stripped.
enum class FingerprintKind {
  ElfBuildId,           // build: the GNU build-id note of an ELF image
  MachoUuid,            // build: the LC_UUID of a Mach-O image
  CodeSigningIdentity,  // identity: a code signature's team and signing identifier
  ElectronPackage,      // identity: the name an application package's manifest declares
  ContentSha256,        // build: the SHA-256 of the whole file, for files nothing else identifies
  ElfExecSegments,      // build: the SHA-256 of an ELF image's loadable executable segments
};
// "elf-build-id", "macho-uuid", "code-signing-identity", "electron-package", "content-sha256",
// "elf-exec-segments"
std::string_view kind_name(FingerprintKind k);
std::optional<FingerprintKind> kind_from_name(std::string_view name);
bool is_identity_kind(FingerprintKind k);

// Which manifest of a package declared its name: "package.json" style ("name", "productName") or
// "product.json" style ("applicationName", "nameShort").
enum class ManifestStyle { PackageJson, ProductJson };

// A tagged value; the fields a kind does not use stay empty.
struct Fingerprint {
  FingerprintKind kind = FingerprintKind::ElfBuildId;
  // elf-build-id: at least one byte; macho-uuid: 16 bytes; content-sha256, elf-exec-segments: the
  // 32-byte digest
  std::vector<std::uint8_t> id;
  // content-sha256: the file's length; elf-exec-segments: the executable segments' length in all
  std::uint64_t len = 0;
  std::string name;  // electron-package: the name; code-signing-identity: the identifier
  std::optional<std::string> product_name;           // electron-package
  std::string team_id;                               // code-signing-identity
  ManifestStyle style = ManifestStyle::PackageJson;  // electron-package

  static Fingerprint elf_build_id(std::vector<std::uint8_t> id);
  static Fingerprint macho_uuid(std::span<const std::uint8_t, 16> uuid);
  static Fingerprint code_signing_identity(std::string team_id, std::string identifier);
  static Fingerprint content_sha256(std::uint64_t len, std::span<const std::uint8_t, 32> digest);
  static Fingerprint elf_exec_segments(std::uint64_t len, std::span<const std::uint8_t, 32> digest);
  static Fingerprint electron_package(std::string name, std::optional<std::string> product_name,
                                      ManifestStyle style);

  bool operator==(const Fingerprint&) const = default;
  auto operator<=>(const Fingerprint&) const = default;
  // A blocked fingerprint admits a candidate exactly when the two are equal.
  bool admits(const Fingerprint& candidate) const { return *this == candidate; }
};

// Lowercase hexadecimal, two digits a byte, no separator.
std::string hex(std::span<const std::uint8_t> bytes);

// The fingerprint as the store writes it: a JSON object with "kind" and the kind's own fields.
nlohmann::json encode_fingerprint(const Fingerprint& f);
// Reads such an object; none when any field is missing, of the wrong type or out of bounds.
std::optional<Fingerprint> decode_fingerprint(const nlohmann::json& object);
// The object as compact JSON with its keys in ascending order: the key a fingerprint is indexed
// and ordered by.
std::string fingerprint_key(const Fingerprint& f);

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
