// A fake OpenID Connect identity provider on loopback, over TLS with a certificate of a test
// authority made for it: discovery, a key set that rotates, an authorization endpoint that checks
// every parameter and redirects with a code, and a token endpoint that checks PKCE and answers RS256
// tokens (the authorization-code grant and the refresh-token grant, which rotates the refresh token).
// Knobs make it answer each failure a client must handle. Test code, installed nowhere.
//
//   vantrel_test::fake_idp::FakeIdp idp;          // listens on 127.0.0.1, a free port
//   ::setenv("SSL_CERT_FILE", idp.ca_file().c_str(), 1);
//   ::setenv("VANTREL_OIDC_ISSUER", idp.issuer().c_str(), 1);
//   idp.update([](Knobs& k) { k.id_token_nonce = "other"; });
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_test::fake_idp {

struct Knobs {
  // Discovery.
  int discovery_status = 200;
  std::optional<std::string> discovery_issuer;    // the metadata's issuer in place of the real one
  std::optional<std::string> discovery_location;  // answer 302 to this place
  std::string discovery_content_type = "application/json";
  int jwks_status = 200;

  // The ID token.
  std::optional<std::string> id_token_nonce;   // in place of the nonce of the request
  std::optional<nlohmann::json> id_token_aud;  // in place of [client id, project id]
  std::optional<std::string> id_token_issuer;  // in place of the issuer
  std::int64_t id_token_lifetime_s = 3600;     // exp = now + this (0 or less: expired)
  bool id_token_hs256 = false;                 // signed HS256 with a shared secret
  bool id_token_bad_at_hash = false;
  bool id_token_without_at_hash = false;
  std::optional<std::string> id_token_kid;      // in place of the signing key's kid
  bool id_token_signed_by_retired_key = false;  // the key before the last rotation
  bool omit_id_token = false;
  nlohmann::json user_claims = {{"given_name", "Ada"}, {"family_name", "Lovelace"}};

  // The tokens.
  std::int64_t access_token_lifetime_s = 3600;
  bool omit_refresh_token = false;
  bool rotate_refresh_token = true;
  // The token endpoint answers 400 with this OAuth error code to refresh-token grants.
  std::optional<std::string> refresh_error;
  int refresh_status = 0;  // non-zero: answer this status with a non-OAuth body

  // The authorization endpoint redirects with error=... (and error_description when set).
  std::optional<std::string> authorize_error;
  std::optional<std::string> authorize_error_description;
};

struct AuthorizeRecord {
  std::map<std::string, std::string> params;
  std::string refusal;  // empty when every parameter passed
};

struct TokenRecord {
  std::map<std::string, std::string> params;
  int status = 0;
  bool pkce_passed = false;
};

class FakeIdp {
 public:
  struct Options {
    std::string client_id = "300000000000000001";
    std::string project_id = "300000000000000000";
    std::string redirect_uri = "http://127.0.0.1:3000/callback";
    std::string subject = "user-1";
  };
  FakeIdp();
  explicit FakeIdp(Options options);
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  std::string issuer() const;  // https://127.0.0.1:{port}
  int port() const { return port_; }
  // The test authority's certificate (PEM), written to a temporary file the provider removes.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const Options& options() const { return options_; }

  void update(const std::function<void(Knobs&)>& change);
  Knobs knobs() const;
  // A new signing key; the set then lists only the new one.
  void rotate_keys();

  // A refresh token the provider accepts (as a sign-in would have issued it).
  std::string issue_refresh_token();
  // Signs `claims` with the current key (RS256, its kid).
  std::string sign(const nlohmann::json& claims) const;
  // An access token for the subject that expires `lifetime_s` from now.
  std::string access_token(std::int64_t lifetime_s) const;

  std::vector<AuthorizeRecord> authorizations() const;
  std::vector<TokenRecord> token_requests() const;
  std::size_t requests_to(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
  int port_ = 0;
  std::filesystem::path ca_file_;
};

// Plays the user's browser: fetches the authorization URL (no redirect followed), and sends the
// redirect it was given to the sign-in's listener as "GET {path} HTTP/1.1". Returns the listener's
// answer (status line to body), or an error text.
std::string follow_authorization(const std::string& authorization_url, const std::string& ca_file);
// Sends one raw request to 127.0.0.1:`port` and reads until the peer closes (at most `wait_ms`).
std::string send_raw(int port, const std::string& bytes, int wait_ms = 5000);

}  // namespace vantrel_test::fake_idp
