#include "shared/daemon_shared/mtls_provision.h"

#include <fcntl.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <span>
#include <thread>

#include "platform/paths/paths.h"
#include "shared/daemon_shared/daemon_ipc.h"
#include "shared/daemon_shared/durable_file.h"
#include "shared/daemon_shared/os_error.h"
#include "shared/daemon_shared/unique_fd.h"
#include "shared/runtime/try.h"
#include "shared/runtime/unicode.h"
#include "shared/types/telemetry/log.h"
#include "shared/types/telemetry/notice.h"

namespace vantrel_daemon_shared::mtls_provision {
namespace {

constexpr std::string_view kTarget = "vantrel_daemon_shared::mtls_provision";

// The five files. Only the client's pair is the user daemon's: when root provisions, those two are
// handed to the installing user, and the authority's certificate and the helper's own pair stay root's,
// so the user can neither replace the helper's identity nor read its key.
struct FileSpec {
  std::string_view name;
  mode_t mode;
  std::string MtlsMaterial::*field;
  bool for_install_user;
};
constexpr std::array<FileSpec, 5> kFiles{{
    {"ca.crt", 0644, &MtlsMaterial::ca_cert, false},
    {"server.crt", 0644, &MtlsMaterial::server_cert, false},
    {"server.key", 0600, &MtlsMaterial::server_key, false},
    {"client.crt", 0644, &MtlsMaterial::client_cert, true},
    {"client.key", 0600, &MtlsMaterial::client_key, true},
}};

bool default_running_as_root() {
  return ::geteuid() == 0;
}

bool default_trusted_dir_owner(uid_t owner, bool as_root) {
  if (as_root) return owner == 0;
  return owner == 0 || owner == ::geteuid();
}

struct Resolved {
  bool as_root;
  std::function<std::optional<uid_t>(const fs::path&)> install_user;
  std::function<bool(uid_t, bool)> trusted_dir_owner;
};

Resolved resolve(const ProvisionOptions& o) {
  return Resolved{o.running_as_root ? o.running_as_root() : default_running_as_root(),
                  o.install_user ? o.install_user : resolve_install_user,
                  o.trusted_dir_owner ? o.trusted_dir_owner : default_trusted_dir_owner};
}

// Opens the material directory without following a link and checks who controls it. A directory that
// another account owns or can write is refused whoever runs the process: a root writer could be made to
// overwrite or hand over any file, and any reader could be handed a whole self-consistent set under an
// authority of someone else's.
vantrel_runtime::Result<UniqueFd> open_checked_dir(const fs::path& dir, const Resolved& r) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_errno("open mtls dir " + dir.string() + ": ");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_errno("open mtls dir " + dir.string() + ": ");
  if (!r.trusted_dir_owner(st.st_uid, r.as_root)) {
    return vantrel_runtime::fail("refusing mtls dir " + dir.string() + ": owned by uid " +
                                     std::to_string(st.st_uid) +
                                     (r.as_root ? ", not by root" : ", not by this user or root"),
                                 kCodePermissionDenied);
  }
  if ((st.st_mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return vantrel_runtime::fail(
        "refusing mtls dir " + dir.string() + ": mode " + mode + " is writable by other users",
        kCodePermissionDenied);
  }
  return fd;
}

// Replaces `name` in the checked directory through ".{name}.{pid}.tmp" (created exclusively, never
// through a link), with mode and owner set on the open descriptor, so the hand-over to the installing
// user is part of the write rather than a chown of each path afterwards. A failed open reads
// "open {staged}: {error}", a failed rename "rename into {target}: {error}". A file that cannot be handed
// to the installing user is written root-owned instead, with a warning: the helper must still be able
// to start.
vantrel_runtime::Result<void> write_atomic(int dirfd, const fs::path& dir, std::string_view name,
                                           std::string_view contents, mode_t mode,
                                           std::optional<uid_t> owner) {
  const std::string staged = "." + std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
  durable_file::ReplaceOptions options;
  options.mode = mode;
  options.owner = owner;
  options.exclusive = true;
  options.dirfd = dirfd;
  options.shown_in = dir;
  auto w = durable_file::replace_file(std::string(name), staged, contents, options);
  if (!w && owner) {
    VLOG_WARN(kTarget, "mtls provisioning: chown to install user failed", {"path", (dir / name).string()},
              {"error", w.error().message});
    options.owner.reset();
    w = durable_file::replace_file(std::string(name), staged, contents, options);
  }
  return w;
}

vantrel_runtime::Result<void> provision_at(int dirfd, const fs::path& dir, const Resolved& r) {
  auto material = generate_material();
  if (!material) return vantrel_runtime::fail("generate mtls material: " + material.error().message);

  std::optional<uid_t> owner;
  if (r.as_root) {
    owner = r.install_user(dir);
    if (!owner) {
      // At the terminal too: the user's daemon may then never reach its helper.
      VLOG_NOTICE_WARN(
          kTarget,
          "mtls provisioning: running as root but could not resolve the installing user; leaving material "
          "root-owned (the user daemon may be unable to read its key)");
    }
  }
  for (const FileSpec& f : kFiles) {
    const std::optional<uid_t> file_owner = f.for_install_user ? owner : std::nullopt;
    if (auto w = write_atomic(dirfd, dir, f.name, (*material).*(f.field), f.mode, file_owner); !w) return w;
  }
  // The directory itself stays root-owned when root provisions: its owner decides who may replace entries.
  return {};
}

// The material, when it loads and verifies; else the reason it does not.
vantrel_runtime::Result<MtlsMaterial> load_verified(const fs::path& dir, const ProvisionOptions& options) {
  auto m = load_in(dir, options);
  if (!m) return m;
  VANTREL_TRY_VOID(verify(*m));
  return m;
}

}  // namespace

fs::path mtls_dir() {
  return vantrel_platform::paths::process_paths().mtls_dir();
}

vantrel_runtime::Result<MtlsMaterial> load() {
  return load_in(mtls_dir());
}

vantrel_runtime::Result<MtlsMaterial> load_in(const fs::path& dir) {
  return load_in(dir, ProvisionOptions{});
}

namespace {

// Reads the files of `files` from the checked directory into a material; the first failure is
// "read mtls file {path}: {error}".
vantrel_runtime::Result<MtlsMaterial> read_files(const fs::path& dir, const ProvisionOptions& options,
                                                 std::span<const FileSpec> files) {
  auto dirfd = VANTREL_TRY(open_checked_dir(dir, resolve(options)));
  MtlsMaterial m;
  for (const FileSpec& f : files) {
    const fs::path path = dir / f.name;
    const std::string prefix = "read mtls file " + path.string() + ": ";
    UniqueFd fd(::openat(dirfd.get(), std::string(f.name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(prefix);
    std::string text;
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_errno(prefix);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > (1u << 20))
        return vantrel_runtime::fail(prefix + "file too large", kCodeInvalidArgument);
    }
    if (!vantrel_runtime::is_valid_utf8(text)) {
      return vantrel_runtime::fail(prefix + "stream did not contain valid UTF-8", kCodeInvalidArgument);
    }
    m.*(f.field) = std::move(text);
  }
  return m;
}

}  // namespace

vantrel_runtime::Result<MtlsMaterial> load_in(const fs::path& dir, const ProvisionOptions& options) {
  return read_files(dir, options, kFiles);
}

vantrel_runtime::Result<MtlsMaterial> load_client() {
  return load_client_in(mtls_dir());
}

vantrel_runtime::Result<MtlsMaterial> load_client_in(const fs::path& dir, const ProvisionOptions& options) {
  static constexpr std::array<FileSpec, 3> kClientFiles{kFiles[0], kFiles[3], kFiles[4]};
  auto m = read_files(dir, options, kClientFiles);
  if (!m) return m;
  VANTREL_TRY_VOID(verify_client(*m));
  return m;
}

namespace {

// The authority and the server pair: the files of the user's own listener identity.
constexpr std::array<FileSpec, 3> kOwnIdentityFiles{kFiles[0], kFiles[1], kFiles[2]};

// The user's own listener identity in `own_dir`, when it loads and verifies.
vantrel_runtime::Result<MtlsMaterial> load_own_identity(const fs::path& own_dir,
                                                        const ProvisionOptions& options) {
  auto m = read_files(own_dir, options, kOwnIdentityFiles);
  if (!m) return m;
  VANTREL_TRY_VOID(verify_server(*m));
  return m;
}

// The identity of `own_dir`, issued first when it is missing or does not verify. Every file is
// the user's alone (0600), in a folder made 0700; the authority's key is never stored.
vantrel_runtime::Result<MtlsMaterial> ensure_own_identity(const fs::path& own_dir,
                                                          const ProvisionOptions& options) {
  if (auto m = load_own_identity(own_dir, options)) return m;
  {
    fs::path partial;
    for (const auto& part : own_dir) {
      partial /= part;
      if (part.empty() || part == "/" || part == "." || part == "..") continue;
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
        return fail_errno("create listener identity dir " + own_dir.string() + ": ");
    }
  }
  auto dirfd = VANTREL_TRY(open_checked_dir(own_dir, resolve(options)));
  auto material = generate_listener_identity();
  if (!material) return vantrel_runtime::fail("generate mtls material: " + material.error().message);
  for (const FileSpec& f : kOwnIdentityFiles) {
    if (auto w = write_atomic(dirfd.get(), own_dir, f.name, (*material).*(f.field), 0600, std::nullopt); !w)
      return std::unexpected(w.error());
  }
  return load_own_identity(own_dir, options);
}

// True when this process may not read the set's "server.key" (root provisioned it); false when it
// may, or when the file is missing (the set is then provisioned anew).
bool server_key_withheld(const fs::path& set_dir) {
  const fs::path key = set_dir / kFiles[2].name;
  return ::faccessat(AT_FDCWD, key.c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace

std::optional<fs::path> listener_identity_dir() {
  auto dirs = vantrel_platform::paths::process_paths().daemon_dirs();
  if (!dirs) return std::nullopt;
  return dirs->config / kListenerIdentityDirName;
}

vantrel_runtime::Result<MtlsMaterial> listener_material() {
  return listener_material_in(mtls_dir(), listener_identity_dir());
}

vantrel_runtime::Result<MtlsMaterial> listener_material_in(const fs::path& set_dir,
                                                           const std::optional<fs::path>& own_dir,
                                                           const ProvisionOptions& options) {
  if (auto full = load_verified(set_dir, options)) return full;
  if (server_key_withheld(set_dir)) {
    auto share = load_client_in(set_dir, options);
    if (!share) return share;
    if (!own_dir)
      return vantrel_runtime::fail(
          "the mtls set's server key is not this user's, and no folder for a listener identity of its own "
          "is known (no home directory)");
    auto own = VANTREL_TRY(ensure_own_identity(*own_dir, options));
    share->server_cert = std::move(own.server_cert);
    share->server_key = std::move(own.server_key);
    return share;
  }
  return ensure_provisioned_in(set_dir, options);
}

std::string listener_trust_roots(const MtlsMaterial& client) {
  return listener_trust_roots(client, listener_identity_dir());
}

std::string listener_trust_roots(const MtlsMaterial& client, const std::optional<fs::path>& own_dir,
                                 const ProvisionOptions& options) {
  std::string roots = client.ca_cert;
  if (!own_dir) return roots;
  auto own = load_own_identity(*own_dir, options);
  if (!own) return roots;
  if (!roots.empty() && roots.back() != '\n') roots.push_back('\n');
  return roots + own->ca_cert;
}

std::optional<uid_t> resolve_install_user(const fs::path& dir) {
  if (auto name = daemon_ipc::non_empty_env("VANTREL_INSTALL_USER")) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buf{};
    if (::getpwnam_r(name->c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
      return found->pw_uid;
    }
  }
  const fs::path parent = dir.parent_path();
  struct stat st {};
  if (!parent.empty() && ::stat(parent.c_str(), &st) == 0 && st.st_uid != 0) return st.st_uid;
  return std::nullopt;
}

vantrel_runtime::Result<void> provision_set(const fs::path& dir, const ProvisionOptions& options) {
  const Resolved r = resolve(options);
  auto dirfd = VANTREL_TRY(open_checked_dir(dir, r));
  return provision_at(dirfd.get(), dir, r);
}

vantrel_runtime::Result<MtlsMaterial> ensure_provisioned() {
  return ensure_provisioned_in(mtls_dir());
}

vantrel_runtime::Result<MtlsMaterial> ensure_provisioned_in(const fs::path& dir,
                                                            const ProvisionOptions& options) {
  if (auto m = load_verified(dir, options)) return m;

  const Resolved r = resolve(options);
  // Every missing folder, the parents included, is made 0755 (the umask can only narrow that): a parent
  // that others could write would let them move the material folder away and put their own in its place.
  {
    fs::path partial;
    for (const auto& part : dir) {
      partial /= part;
      if (part.empty() || part == "/" || part == "." || part == "..") continue;
      if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail_errno("create mtls dir " + dir.string() + ": ");
      }
    }
  }
  auto dirfd = VANTREL_TRY(open_checked_dir(dir, r));
  const fs::path lock_path = dir / kLockName;
  const std::string lock_name(kLockName);

  // Provisions under a lock this process created; re-checks first, since the set may have been completed
  // by another process between our failed load and our lock.
  auto provision_locked = [&]() -> vantrel_runtime::Result<MtlsMaterial> {
    if (auto m = load_verified(dir, options)) {
      ::unlinkat(dirfd.get(), lock_name.c_str(), 0);
      return m;
    }
    auto p = provision_at(dirfd.get(), dir, r);
    ::unlinkat(dirfd.get(), lock_name.c_str(), 0);
    if (!p) return std::unexpected(p.error());
    return load_verified(dir, options);
  };
  auto try_lock = [&]() -> vantrel_runtime::Result<bool> {
    UniqueFd lock(
        ::openat(dirfd.get(), lock_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (lock) return true;
    if (errno == EEXIST) return false;
    return fail_errno("acquire mtls provision lock " + lock_path.string() + ": ");
  };
  auto wait_for_other = [&]() -> std::optional<MtlsMaterial> {
    for (int i = 0; i < options.poll_attempts; ++i) {
      if (auto m = load_verified(dir, options)) return *m;
      std::this_thread::sleep_for(options.poll_interval);
    }
    return std::nullopt;
  };

  auto locked = try_lock();
  if (!locked) return std::unexpected(locked.error());
  if (*locked) return provision_locked();

  // Another process is provisioning: wait for its files. A lock left by a crashed provisioner is taken
  // over after the wait; should another waiter take it over first, wait for that one in turn.
  for (int round = 0; round < 2; ++round) {
    if (auto m = wait_for_other()) return *m;
    ::unlinkat(dirfd.get(), lock_name.c_str(), 0);
    locked = try_lock();
    if (!locked) return std::unexpected(locked.error());
    if (*locked) return provision_locked();
  }
  VANTREL_TRY_VOID(provision_at(dirfd.get(), dir, r));
  return load_verified(dir, options);
}

std::shared_ptr<grpc::ServerCredentials> server_credentials(const MtlsMaterial& m) {
  grpc::SslServerCredentialsOptions options(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = m.ca_cert;
  options.pem_key_cert_pairs.push_back({m.server_key, m.server_cert});
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> client_credentials(const MtlsMaterial& m) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = m.ca_cert;
  options.pem_private_key = m.client_key;
  options.pem_cert_chain = m.client_cert;
  return grpc::SslCredentials(options);
}

}  // namespace vantrel_daemon_shared::mtls_provision
