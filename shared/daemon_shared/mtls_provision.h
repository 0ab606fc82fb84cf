// Mutual-TLS material for the loopback TCP channels: a per-install certificate authority, a server and a
// client certificate, created once per installation in one directory and loaded by both ends.
//
// The authority's private key is never stored: it signs the two leaves in memory and is discarded, so
// nothing on disk can issue further certificates. New material means a new authority.
//
// Material that fails to load, does not chain to "ca.crt", or whose key does not match its certificate
// counts as missing and is provisioned anew. The directory must not be writable by group or others, and
// must be owned by root (or, for a process that is not root, by its own user); this holds for loading as
// much as for provisioning, since whoever can change the directory can swap in a whole set under an
// authority of their own. Every file is created exclusively, without following links, and its mode and
// owner are set on the open descriptor. When root provisions, only "client.crt" (0644) and "client.key"
// (0600) are handed to the installing user; "ca.crt", "server.crt" and "server.key" stay root's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shared/runtime/error.h"

namespace grpc {
class ServerCredentials;
class ChannelCredentials;
}  // namespace grpc

namespace vantrel_daemon_shared::mtls_provision {

namespace fs = std::filesystem;

inline constexpr std::string_view kLockName = ".provision.lock";

// PEM texts: certificates X.509, keys PKCS #8.
struct MtlsMaterial {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
  std::string client_cert;
  std::string client_key;
};

// The material's directory: the trimmed, non-blank VANTREL_MTLS_DIR, else the system-wide state's
// "mtls" folder (platform/paths/paths.h).
fs::path mtls_dir();

struct ProvisionOptions;

// load_in(mtls_dir()).
vantrel_runtime::Result<MtlsMaterial> load();

// Checks the directory (as above; a refusal is "refusing mtls dir {dir}: {problem}"), then reads
// "ca.crt", "server.crt", "server.key", "client.crt", "client.key" in that order; the first failure is
// "read mtls file {path}: {error}". Creates and changes nothing.
vantrel_runtime::Result<MtlsMaterial> load_in(const fs::path& dir, const ProvisionOptions& options);
vantrel_runtime::Result<MtlsMaterial> load_in(const fs::path& dir);

// Whether both leaves chain to the authority with their usages, and each key matches its certificate.
vantrel_runtime::Result<void> verify(const MtlsMaterial& material);
// The same for the client's leaf alone, and for the server's leaf alone.
vantrel_runtime::Result<void> verify_client(const MtlsMaterial& material);
vantrel_runtime::Result<void> verify_server(const MtlsMaterial& material);

// Seams for the decisions that depend on who runs the process (tests run as root in CI); loading uses
// the first and third.
struct ProvisionOptions {
  // Whether the process acts as root; default geteuid() == 0.
  std::function<bool()> running_as_root;
  // The user the files are handed to when root; default: resolve_install_user.
  std::function<std::optional<uid_t>(const fs::path& dir)> install_user;
  // Whether an owner of the directory is acceptable: default root, or the effective user when not root.
  std::function<bool(uid_t owner, bool as_root)> trusted_dir_owner;
  // How long a process waits for another one's provisioning before it takes over.
  std::chrono::milliseconds poll_interval{50};
  int poll_attempts = 100;
};

// What a client needs, and all that the installing user can read of a set that root provisioned
// ("server.key" is root's alone): checks the directory as load_in does, reads "ca.crt", "client.crt"
// and "client.key" (the server fields stay empty) and verifies them with verify_client. Clients of the
// root helper and of the daemon's TCP listener load their material with this.
vantrel_runtime::Result<MtlsMaterial> load_client();
vantrel_runtime::Result<MtlsMaterial> load_client_in(const fs::path& dir,
                                                     const ProvisionOptions& options = {});

// Loads the material in mtls_dir(), provisioning first when it is missing or does not verify. A server
// needs "server.key", so a process that is not root cannot serve from a set root provisioned; it gets
// the read error of that file (the daemon's TCP listener serves through listener_material instead).
vantrel_runtime::Result<MtlsMaterial> ensure_provisioned();
vantrel_runtime::Result<MtlsMaterial> ensure_provisioned_in(const fs::path& dir,
                                                            const ProvisionOptions& options = {});

// The daemon's TCP listener runs as the user. Where the user could provision the set, it serves with
// the set's server pair as the root helper does. Where root provisioned it, the server key is root's
// alone, and the listener has an identity of the user's own instead: a server certificate and key
// (and the authority that signed them, whose key is discarded as the set's is), issued at first use
// in the user's folder below. Either way it requires client certificates of the set's authority,
// which only the daemon's clients hold, and the daemon's clients trust both authorities.
inline constexpr std::string_view kListenerIdentityDirName = "tcp-listener";

// The folder of the user's own listener identity: the daemon's configuration folder joined with
// kListenerIdentityDirName; nothing when no daemon folder is known.
std::optional<fs::path> listener_identity_dir();

// What the TCP listener serves with (above): the whole set of `set_dir` when it loads and verifies;
// else, when this process holds the set's client share and cannot read its "server.key", the set's
// authority (for the client certificates) with the server pair of `own_dir` ("ca.crt", "server.crt"
// and "server.key", 0600 in a folder of 0700 that only this user or root may own), issued there when
// missing or not verified; else ensure_provisioned_in(set_dir). The client fields stay the set's.
vantrel_runtime::Result<MtlsMaterial> listener_material();
vantrel_runtime::Result<MtlsMaterial> listener_material_in(const fs::path& set_dir,
                                                           const std::optional<fs::path>& own_dir,
                                                           const ProvisionOptions& options = {});

// The authorities a client of the daemon's TCP listener trusts, PEM: the set's (`client.ca_cert`),
// then the user's own listener authority when `own_dir` holds an identity that verifies.
std::string listener_trust_roots(const MtlsMaterial& client);
std::string listener_trust_roots(const MtlsMaterial& client, const std::optional<fs::path>& own_dir,
                                 const ProvisionOptions& options = {});

// Generates a new authority, server and client and writes the five files.
vantrel_runtime::Result<void> provision_set(const fs::path& dir, const ProvisionOptions& options = {});

// Generates a new set in memory.
vantrel_runtime::Result<MtlsMaterial> generate_material();
// Generates a listener identity of the user's own in memory: an authority of its own name and a
// server certificate and key it signed (the client fields stay empty).
vantrel_runtime::Result<MtlsMaterial> generate_listener_identity();

// The installing user: VANTREL_INSTALL_USER looked up by name, else the non-root owner of the
// directory's parent.
std::optional<uid_t> resolve_install_user(const fs::path& dir);

// gRPC credentials from the material: the server requires and verifies client certificates issued
// by the authority; the client presents its certificate and trusts only the authority.
std::shared_ptr<grpc::ServerCredentials> server_credentials(const MtlsMaterial& material);
std::shared_ptr<grpc::ChannelCredentials> client_credentials(const MtlsMaterial& material);

}  // namespace vantrel_daemon_shared::mtls_provision
