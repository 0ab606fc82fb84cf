#include "daemon/executor/app_fingerprint/fingerprint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "shared/runtime/hex.h"

namespace vantrel_daemon_executor::app_fingerprint {

std::string_view kind_name(FingerprintKind k) {
  switch (k) {
    case FingerprintKind::ElfBuildId:
      return "elf-build-id";
    case FingerprintKind::MachoUuid:
      return "macho-uuid";
    case FingerprintKind::CodeSigningIdentity:
      return "code-signing-identity";
    case FingerprintKind::ElectronPackage:
      return "electron-package";
    case FingerprintKind::ContentSha256:
      return "content-sha256";
    case FingerprintKind::ElfExecSegments:
      return "elf-exec-segments";
  }
  return "elf-build-id";
}

std::optional<FingerprintKind> kind_from_name(std::string_view name) {
  for (auto k :
       {FingerprintKind::ElfBuildId, FingerprintKind::MachoUuid, FingerprintKind::CodeSigningIdentity,
        FingerprintKind::ElectronPackage, FingerprintKind::ContentSha256, FingerprintKind::ElfExecSegments}) {
    if (kind_name(k) == name) return k;
  }
  return std::nullopt;
}

bool is_identity_kind(FingerprintKind k) {
  return k == FingerprintKind::CodeSigningIdentity || k == FingerprintKind::ElectronPackage;
}

Fingerprint Fingerprint::elf_build_id(std::vector<std::uint8_t> id) {
  Fingerprint f;
  f.kind = FingerprintKind::ElfBuildId;
  f.id = std::move(id);
  return f;
}

Fingerprint Fingerprint::macho_uuid(std::span<const std::uint8_t, 16> uuid) {
  Fingerprint f;
  f.kind = FingerprintKind::MachoUuid;
  f.id.assign(uuid.begin(), uuid.end());
  return f;
}

Fingerprint Fingerprint::code_signing_identity(std::string team_id, std::string identifier) {
  Fingerprint f;
  f.kind = FingerprintKind::CodeSigningIdentity;
  f.team_id = std::move(team_id);
  f.name = std::move(identifier);
  return f;
}

Fingerprint Fingerprint::content_sha256(std::uint64_t len, std::span<const std::uint8_t, 32> digest) {
  Fingerprint f;
  f.kind = FingerprintKind::ContentSha256;
  f.len = len;
  f.id.assign(digest.begin(), digest.end());
  return f;
}

Fingerprint Fingerprint::elf_exec_segments(std::uint64_t len, std::span<const std::uint8_t, 32> digest) {
  Fingerprint f;
  f.kind = FingerprintKind::ElfExecSegments;
  f.len = len;
  f.id.assign(digest.begin(), digest.end());
  return f;
}

Fingerprint Fingerprint::electron_package(std::string name, std::optional<std::string> product_name,
                                          ManifestStyle style) {
  Fingerprint f;
  f.kind = FingerprintKind::ElectronPackage;
  f.name = std::move(name);
  f.product_name = std::move(product_name);
  f.style = style;
  return f;
}

nlohmann::json encode_fingerprint(const Fingerprint& f) {
  nlohmann::json o = {{"kind", kind_name(f.kind)}};
  switch (f.kind) {
    case FingerprintKind::ElfBuildId:
      o["id"] = hex(f.id);
      break;
    case FingerprintKind::MachoUuid:
      o["uuid"] = hex(f.id);
      break;
    case FingerprintKind::CodeSigningIdentity:
      o["team_id"] = f.team_id;
      o["identifier"] = f.name;
      break;
    case FingerprintKind::ContentSha256:
    case FingerprintKind::ElfExecSegments:
      o["len"] = f.len;
      o["sha256"] = hex(f.id);
      break;
    case FingerprintKind::ElectronPackage:
      o["manifest"] = f.style == ManifestStyle::ProductJson ? "product.json" : "package.json";
      o["name"] = f.name;
      o["product_name"] = f.product_name ? nlohmann::json(*f.product_name) : nlohmann::json(nullptr);
      break;
  }
  return o;
}

std::optional<Fingerprint> decode_fingerprint(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = o.find(k);
    if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto bytes = [&](const char* k) -> std::optional<std::vector<std::uint8_t>> {
    auto t = text(k);
    if (!t) return std::nullopt;
    auto b = vantrel_runtime::hex_decode(*t);
    if (!b || b->empty() ||
        std::all_of(b->begin(), b->end(), [&](std::uint8_t x) { return x == b->front(); }))
      return std::nullopt;
    return std::move(*b);
  };
  auto kind = text("kind");
  auto k = kind ? kind_from_name(*kind) : std::nullopt;
  if (!k) return std::nullopt;
  switch (*k) {
    case FingerprintKind::ElfBuildId: {
      auto id = bytes("id");
      if (!id || id->size() > 64) return std::nullopt;
      return Fingerprint::elf_build_id(std::move(*id));
    }
    case FingerprintKind::MachoUuid: {
      auto id = bytes("uuid");
      if (!id || id->size() != 16) return std::nullopt;
      return Fingerprint::macho_uuid(std::span<const std::uint8_t, 16>(id->data(), 16));
    }
    case FingerprintKind::CodeSigningIdentity: {
      auto team = text("team_id"), identifier = text("identifier");
      if (!team || !identifier) return std::nullopt;
      return Fingerprint::code_signing_identity(std::move(*team), std::move(*identifier));
    }
    case FingerprintKind::ContentSha256:
    case FingerprintKind::ElfExecSegments: {
      auto l = o.find("len");
      auto digest = vantrel_runtime::hex_decode(text("sha256").value_or(""));
      if (l == o.end() || !l->is_number_unsigned() || l->get<std::uint64_t>() < 1 || !digest ||
          digest->size() != 32)
        return std::nullopt;
      const std::span<const std::uint8_t, 32> d(digest->data(), 32);
      return *k == FingerprintKind::ContentSha256
                 ? Fingerprint::content_sha256(l->get<std::uint64_t>(), d)
                 : Fingerprint::elf_exec_segments(l->get<std::uint64_t>(), d);
    }
    case FingerprintKind::ElectronPackage: {
      auto manifest = text("manifest"), name = text("name");
      if (!manifest || !name || (*manifest != "package.json" && *manifest != "product.json"))
        return std::nullopt;
      std::optional<std::string> product;
      if (auto it = o.find("product_name"); it != o.end() && !it->is_null()) {
        product = text("product_name");
        if (!product) return std::nullopt;
      }
      return Fingerprint::electron_package(
          std::move(*name), std::move(product),
          *manifest == "product.json" ? ManifestStyle::ProductJson : ManifestStyle::PackageJson);
    }
  }
  return std::nullopt;
}

std::string fingerprint_key(const Fingerprint& f) {
  return encode_fingerprint(f).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
