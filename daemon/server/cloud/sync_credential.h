// The refresh credential the daemon keeps so that it renews the sync token by itself while the
// desktop application is closed, and the file that keeps it across restarts
// (vantrel_sync_credential.json beside the sync checkpoint, owner-only, replaced atomically).
//
// A credential names its sign-in server; only an https server (or plain http to this machine) is
// trusted, when it is handed over and again when it is read back from the file. The refresh token is
// a secret: it is never logged and never part of an error text.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shared/runtime/error.h"

namespace vantrel_daemon_server::sync_credential {

struct SyncCredential {
  std::string issuer;  // trimmed, no trailing "/", trusted
  std::string client_id;
  std::vector<std::string> scopes;
  std::string refresh_token;
  std::string account;  // "iss|sub" of the access token handed over with it
  bool operator==(const SyncCredential&) const = default;
};

// What a hand-off gives: nothing to keep, a credential, or a refusal with its message.
struct NoCredential {};
struct Refused {
  std::string message;
};
using HandOff = std::variant<NoCredential, SyncCredential, Refused>;

HandOff from_hand_off(std::string_view jwt, std::string_view refresh_token, std::string_view issuer,
                      std::string_view client_id, const std::vector<std::string>& scopes);

// https with a host and no user information, or http to localhost, 127.0.0.1 or [::1]; otherwise
// "refusing a sign-in endpoint that is not https: {endpoint}".
std::expected<void, std::string> endpoint_is_trusted(std::string_view endpoint);

// The file form: one compact JSON object with the five keys in order.
std::string render(const SyncCredential& credential);
// The five keys required with their types (others ignored); the parse error otherwise.
std::expected<SyncCredential, std::string> parse(std::string_view bytes);

// vantrel_sync_credential.json beside the checkpoint at `checkpoint`.
std::filesystem::path credential_path_beside(const std::filesystem::path& checkpoint);

class CredentialFile {
 public:
  // The largest file `load` reads as a credential.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024;
  explicit CredentialFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The stored credential: nothing when there is no file, when it is larger than kMaxFileBytes or does
  // not read (with a warning), when its refresh token is blank, or when its sign-in server is not
  // trusted (with a warning).
  std::optional<SyncCredential> load() const;
  // Replaces the file atomically; a failed save leaves no staged copy behind.
  vantrel_runtime::Result<void> save(const SyncCredential& credential) const;
  void forget() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel_daemon_server::sync_credential
