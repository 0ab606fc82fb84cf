#include "daemon/executor/app_fingerprint/fingerprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel_daemon_executor::app_fingerprint {

std::string_view kind_name(FingerprintKind k) {
  switch (k) {
    case FingerprintKind::ElfBuildId:
      return "elf-build-id";
  }
  return "elf-build-id";
}

std::optional<FingerprintKind> kind_from_name(std::string_view name) {
  if (name == "elf-build-id") return FingerprintKind::ElfBuildId;
  return std::nullopt;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

std::int64_t BytesReadAt::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  if (offset >= bytes_.size()) return 0;
  std::size_t n = std::min<std::size_t>(buf.size(), bytes_.size() - offset);
  std::memcpy(buf.data(), bytes_.data() + offset, n);
  return static_cast<std::int64_t>(n);
}

FileIdentity FileIdentity::of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_mtim.tv_sec),
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size)};
}

std::size_t FileIdentityHash::operator()(const FileIdentity& i) const {
  std::size_t h = 1469598103934665603ull;
  for (std::uint64_t v : {i.dev, i.ino, i.mtime_s, i.mtime_ns, i.size}) h = (h ^ v) * 1099511628211ull;
  return h;
}

std::optional<struct stat> regular_file_stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

OpenFile::~OpenFile() {
  ::close(fd_);
}

std::int64_t OpenFile::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::unique_ptr<OpenFile> open_as(const fs::path& path, const FileIdentity& identity) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  auto file = std::make_unique<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(FileIdentity::of(st) == identity)) return nullptr;
  return file;
}

}  // namespace vantrel_daemon_executor::app_fingerprint
