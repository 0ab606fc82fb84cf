#include "platform/code_identity/manifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include "shared/runtime/try.h"

namespace vantrel_platform::code_identity {

namespace rt = vantrel_runtime;
namespace fs = std::filesystem;

namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(),
                      [](unsigned char c) { return c == '/' || c < 0x20 || c == 0x7f; });
}

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Reads a whole regular file, never through a link at its name.
rt::Result<std::string> read_regular(const fs::path& path) {
  // Without blocking: a pipe planted at the name must not hold the reader (root's guard among them).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return rt::fail("cannot open " + path.string());
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return rt::fail(path.string() + " is not a regular file");
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return rt::fail("cannot read " + path.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

rt::Result<void> write_file(const fs::path& path, std::string_view bytes) {
  const fs::path staged = path.parent_path() / ("." + path.filename().string() + ".staged");
  ::unlink(staged.c_str());
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return rt::fail("cannot create " + staged.string());
  const bool ok =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(staged.c_str(), path.c_str()) != 0) {
    ::unlink(staged.c_str());
    return rt::fail("cannot write " + path.string());
  }
  return {};
}

}  // namespace

std::string manifest_text(const std::vector<ManifestEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += e.sha256 + "  " + e.name + "\n";
  return out;
}

rt::Result<std::vector<ManifestEntry>> parse_manifest(std::string_view text) {
  std::vector<ManifestEntry> out;
  std::set<std::string> names;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return rt::fail("the manifest's last line has no newline");
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() < 67 || line.substr(64, 2) != "  " || !lower_hex(line.substr(0, 64)))
      return rt::fail("a manifest line is not a digest and a name");
    ManifestEntry e{std::string(line.substr(0, 64)), std::string(line.substr(66))};
    if (!plain_name(e.name)) return rt::fail("the manifest names a file outside its folder");
    if (!names.insert(e.name).second) return rt::fail("the manifest names " + e.name + " twice");
    out.push_back(std::move(e));
  }
  return out;
}

rt::Result<std::string> sha256_of_file(const fs::path& path) {
  ensure_sodium();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return rt::fail("cannot open " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return rt::fail(path.string() + " is not a regular file");
  }
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      ::close(fd);
      return rt::fail("cannot read " + path.string());
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  ::close(fd);
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return hex(digest);
}

std::string key_id(const PublicKey& key) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  return hex(std::span(digest).first(8));
}

rt::Result<PublicKey> public_key_from_hex(std::string_view text) {
  PublicKey key{};
  if (text.size() != 64 || !lower_hex(text)) return rt::fail("a public key is 64 lower-case hex digits");
  for (size_t i = 0; i < key.size(); ++i) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    key[i] = static_cast<std::uint8_t>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
  }
  return key;
}

std::array<std::uint8_t, 64> sign(std::string_view manifest, const SecretKey& key) {
  ensure_sodium();
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                       manifest.size(), key.data());
  return sig;
}

bool signature_holds(std::string_view manifest, std::span<const std::uint8_t> signature,
                     const PublicKey& key) {
  ensure_sodium();
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(),
                                     reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                     key.data()) == 0;
}

rt::Result<void> sign_folder(const fs::path& dir, const SecretKey& key) {
  std::vector<ManifestEntry> entries;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == kManifestName || name == kSignatureName || !entry.is_regular_file(ec) || entry.is_symlink(ec))
      continue;
    auto digest = sha256_of_file(entry.path());
    if (!digest) return std::unexpected(digest.error());
    entries.push_back({*digest, name});
  }
  if (ec) return rt::fail("cannot list " + dir.string());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::string text = manifest_text(entries);
  const auto sig = sign(text, key);
  VANTREL_TRY_VOID(write_file(dir / kManifestName, text));
  return write_file(dir / kSignatureName,
                    std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

rt::Result<void> verify_folder(const fs::path& dir, const PublicKey& key,
                               const std::vector<std::string>& required) {
  auto text = read_regular(dir / kManifestName);
  if (!text) return rt::fail("the copy carries no manifest");
  auto sig = read_regular(dir / kSignatureName);
  if (!sig) return rt::fail("the copy's manifest is not signed");
  if (!signature_holds(*text, std::span(reinterpret_cast<const std::uint8_t*>(sig->data()), sig->size()),
                       key))
    return rt::fail("the copy's manifest signature does not hold");
  auto entries = parse_manifest(*text);
  if (!entries) return std::unexpected(entries.error());
  std::set<std::string> present;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == kManifestName || name == kSignatureName) continue;
    auto listed =
        std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.name == name; });
    if (listed == entries->end()) return rt::fail(name + " is not in the copy's manifest");
    auto digest = sha256_of_file(entry.path());
    if (!digest) return std::unexpected(digest.error());
    if (*digest != listed->sha256) return rt::fail(name + " does not match the copy's manifest");
    present.insert(name);
  }
  if (ec) return rt::fail("cannot list " + dir.string());
  for (const auto& name : required)
    if (!present.contains(name)) return rt::fail("the copy holds no " + name);
  return {};
}

std::optional<PublicKey> release_key() {
  static const std::optional<PublicKey> key = []() -> std::optional<PublicKey> {
    auto k = public_key_from_hex(VANTREL_RELEASE_PUBLIC_KEY);
    if (!k) return std::nullopt;
    return *k;
  }();
  return key;
}

namespace {
// Owned by root and writable by no one else, looked at without following a link.
bool only_root_writes(const fs::path& path, bool directory) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}
}  // namespace

std::optional<PublicKey> install_key(const fs::path& dir) {
  const fs::path file = dir / kInstallPublicKeyName;
  if (!only_root_writes(dir, true) || !only_root_writes(file, false)) return std::nullopt;
  auto text = read_regular(file);
  if (!text || text->size() > 200) return std::nullopt;
  std::string line = *text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto key = public_key_from_hex(line);
  if (!key) return std::nullopt;
  return *key;
}

std::vector<PublicKey> known_keys() {
  std::vector<PublicKey> keys;
  if (auto k = release_key()) keys.push_back(*k);
  if (auto k = install_key(); k && std::find(keys.begin(), keys.end(), *k) == keys.end()) keys.push_back(*k);
  return keys;
}

}  // namespace vantrel_platform::code_identity
