// A fake identity provider: "/.well-known/openid-configuration" and a token endpoint answering the
// OAuth 2.0 refresh-token grant, over HTTPS on 127.0.0.1 with a certificate from a test CA (or plain
// HTTP). Test code.
//
//   FakeIdp idp;                               // HTTPS, a fresh test CA
//   setenv("SSL_CERT_FILE", idp.ca_file().c_str(), 1);
//   idp.set_refresh_token("rt-1");  idp.set_client_id("desktop");
//   idp.set_token_factory([] { return make_test_token(...); });
//   ... the client renews against idp.issuer() ...
//   EXPECT_EQ(idp.grants().size(), 1u);
//
// The token endpoint checks the form body: grant_type refresh_token, the client id (else 401
// invalid_client) and the current refresh token (else 400 invalid_grant). A valid grant answers 200
// with a new access token from the factory and, when rotating, a new refresh token that replaces the
// current one. Scripted answers (answer_next) go first, each optionally after a delay.
//
// Thread-safe; the server runs on its own thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantrel_test::fake_idp {

struct Scripted {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeIdp {
 public:
  struct Options {
    bool tls = true;
  };
  FakeIdp();
  explicit FakeIdp(Options options);
  ~FakeIdp();
  FakeIdp(const FakeIdp&) = delete;
  FakeIdp& operator=(const FakeIdp&) = delete;

  int port() const { return port_; }
  // "https://localhost:<port>" (or "http://127.0.0.1:<port>").
  std::string issuer() const;
  // A PEM file of the test CA (empty without TLS), removed with the fake.
  std::string ca_file() const { return ca_file_; }

  void set_client_id(std::string id);
  void set_refresh_token(std::string token);
  std::string refresh_token() const;
  void set_token_factory(std::function<std::string()> factory);
  void set_rotate(bool rotate);
  // What discovery names (the fake's own issuer and token endpoint unless set).
  void set_discovery(std::optional<std::string> issuer, std::optional<std::string> token_endpoint);
  void answer_next(Scripted answer);

  // Every grant's decoded form body, in arrival order.
  std::vector<std::map<std::string, std::string>> grants() const;
  std::vector<std::string> raw_grants() const;
  int discovery_calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = true;
  std::string ca_file_;
  std::thread thread_;
};

}  // namespace vantrel_test::fake_idp
