#include "daemon/backend/vault/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shared/daemon_shared/private_file.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_backend::vault {
namespace {

namespace rt = vantrel_runtime;
namespace fs = std::filesystem;

// At most this much is read of a key file: both keys are 32 bytes.
constexpr std::size_t kMaxKeyFile = 4096;

// Whether `path` exists; only ENOENT (and ENOTDIR: a parent that is a file) means it does not.
rt::Result<bool> exists(const fs::path& path, std::string_view what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return rt::fail("vault: read " + std::string(what) + ": " + std::strerror(e), rt::ErrorCode::Unavailable);
}

rt::Result<std::string> read_whole(const fs::path& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return rt::fail("vault: read " + std::string(what) + ": " + std::strerror(errno),
                    rt::ErrorCode::Unavailable);
  }
  std::string out;
  char buf[512];
  while (out.size() <= kMaxKeyFile) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return rt::fail("vault: read " + std::string(what) + ": " + std::strerror(e),
                      rt::ErrorCode::Unavailable);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void wipe(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

rt::Result<void> write_private_file(const fs::path& path, vantrel_vault::ByteView bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return rt::fail("vault: mkdir: " + ec.message());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  fs::path staged = path;
  staged.replace_extension("tmp");
  const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto written = vantrel_daemon_shared::private_file::replace(path, staged, contents);
  if (!written) return rt::fail("vault: write: " + written.error().message);
  return {};
}

rt::Result<bool> VaultStore::has_vault_key() const {
  return exists(vault_key_path, "vault key");
}

rt::Result<std::optional<VaultKey>> VaultStore::load_vault_key() const {
  if (!VANTREL_TRY(exists(vault_key_path, "vault key"))) return std::optional<VaultKey>{};
  auto text = VANTREL_TRY(read_whole(vault_key_path, "vault key"));
  if (text.size() != 32) {
    wipe(text);
    return rt::fail("vault: stored vault key has unexpected length", rt::ErrorCode::DataLoss);
  }
  VaultKey key{};
  std::memcpy(key.data(), text.data(), key.size());
  wipe(text);
  return std::optional<VaultKey>(key);
}

rt::Result<std::optional<vantrel_vault::DeviceKeypair>> VaultStore::load_device_keypair() const {
  if (!VANTREL_TRY(exists(device_key_path, "device key")))
    return std::optional<vantrel_vault::DeviceKeypair>{};
  auto text = VANTREL_TRY(read_whole(device_key_path, "device key"));
  auto pair = vantrel_vault::DeviceKeypair::from_secret_bytes(vantrel_vault::as_bytes(text));
  wipe(text);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return std::optional<vantrel_vault::DeviceKeypair>(std::move(*pair));
}

rt::Result<vantrel_vault::DeviceKeypair> VaultStore::load_or_create_device_keypair() const {
  auto loaded = VANTREL_TRY(load_device_keypair());
  if (loaded) return std::move(*loaded);
  auto pair = vantrel_vault::DeviceKeypair::generate();
  auto secret = pair.to_secret_bytes();
  auto written = write_private_file(device_key_path, secret);
  volatile std::uint8_t* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  if (!written) return std::unexpected(std::move(written.error()));
  return pair;
}

}  // namespace vantrel_daemon_backend::vault
