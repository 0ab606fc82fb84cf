#include "tests/fakes/idp/fake_idp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/base64.h"
#include "shared/runtime/random.h"

namespace vantrel_test::fake_idp {
namespace {

using nlohmann::json;
namespace rt = vantrel_runtime;

std::string b64url(std::string_view bytes) {
  return rt::base64_encode(bytes, rt::kBase64UrlNoPad);
}

std::string sha256(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_text(std::size_t n) {
  std::string bytes(n, '\0');
  rt::OsRandom random;
  random.fill_bytes(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), n));
  return b64url(bytes);
}

struct Key {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string kid;
  json jwk() const {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    auto bytes = [](BIGNUM* b) {
      std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
      BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
      BN_free(b);
      return out;
    };
    return {{"kty", "RSA"}, {"use", "sig"},          {"alg", "RS256"},
            {"kid", kid},   {"n", b64url(bytes(n))}, {"e", b64url(bytes(e))}};
  }
};

Key new_key() {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  if (raw == nullptr) throw std::runtime_error("RSA key generation failed");
  return Key{std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free), "kid-" + random_text(6)};
}

std::string rs256(const Key& key, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.pkey.get());
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

std::string compact(const json& header, const json& claims,
                    const std::function<std::string(const std::string&)>& signer) {
  std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
  return input + "." + b64url(signer(input));
}

std::string query_escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::map<std::string, std::string> params_of(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.params) out[k] = v;
  return out;
}

}  // namespace

struct FakeIdp::Impl {
  mutable std::mutex mutex;
  Knobs knobs;
  Key key;
  std::optional<Key> retired;
  struct CodeGrant {
    std::string challenge, redirect_uri, nonce, client_id;
  };
  std::map<std::string, CodeGrant> codes;
  std::set<std::string> refresh_tokens;
  std::vector<AuthorizeRecord> authorizations;
  std::vector<TokenRecord> tokens;
  std::map<std::string, std::size_t> hits;
  httplib::SSLServer* server = nullptr;
  std::unique_ptr<httplib::SSLServer> owned;
  std::thread thread;
};

FakeIdp::FakeIdp() : FakeIdp(Options{}) {}

FakeIdp::FakeIdp(Options options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  auto material = vantrel_daemon_shared::mtls_provision::generate_material();
  if (!material) throw std::runtime_error(material.error().message);
  ca_file_ = std::filesystem::temp_directory_path() /
             ("vantrel-idp-ca-" + std::to_string(::getpid()) + "-" + random_text(6) + ".pem");
  std::ofstream(ca_file_) << material->ca_cert;
  BIO* cert_bio =
      BIO_new_mem_buf(material->server_cert.data(), static_cast<int>(material->server_cert.size()));
  BIO* key_bio = BIO_new_mem_buf(material->server_key.data(), static_cast<int>(material->server_key.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  impl_->owned = std::make_unique<httplib::SSLServer>(cert, pkey);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  impl_->key = new_key();
  auto& srv = *impl_->owned;
  Impl* im = impl_.get();
  const Options opt = options_;

  auto count = [im](const std::string& path) {
    std::lock_guard lock(im->mutex);
    ++im->hits[path];
  };

  srv.Get("/.well-known/openid-configuration",
          [this, im, count](const httplib::Request&, httplib::Response& res) {
            count("/.well-known/openid-configuration");
            Knobs k = knobs();
            if (k.discovery_location) {
              res.status = 302;
              res.set_header("Location", *k.discovery_location);
              return;
            }
            res.status = k.discovery_status;
            const std::string iss = issuer();
            json doc = {{"issuer", k.discovery_issuer.value_or(iss)},
                        {"authorization_endpoint", iss + "/oauth/v2/authorize"},
                        {"token_endpoint", iss + "/oauth/v2/token"},
                        {"jwks_uri", iss + "/oauth/v2/keys"},
                        {"response_types_supported", {"code"}},
                        {"subject_types_supported", {"public"}},
                        {"id_token_signing_alg_values_supported", {"RS256"}},
                        {"code_challenge_methods_supported", {"S256"}}};
            res.set_content(doc.dump(), k.discovery_content_type.c_str());
            (void)im;
          });

  srv.Get("/oauth/v2/keys", [this, im, count](const httplib::Request&, httplib::Response& res) {
    count("/oauth/v2/keys");
    Knobs k = knobs();
    std::lock_guard lock(im->mutex);
    res.status = k.jwks_status;
    json keys = json::array({im->key.jwk()});
    res.set_content(json{{"keys", keys}}.dump(), "application/json");
  });

  srv.Get("/oauth/v2/authorize", [this, im, opt, count](const httplib::Request& req, httplib::Response& res) {
    count("/oauth/v2/authorize");
    AuthorizeRecord record{params_of(req), {}};
    auto p = record.params;
    auto has = [&](const char* name) { return p.count(name) != 0; };
    std::string scope = " " + p["scope"] + " ";
    const std::string aud_scope = "urn:zitadel:iam:org:project:id:" + opt.project_id + ":aud";
    if (p["response_type"] != "code")
      record.refusal = "response_type";
    else if (p["client_id"] != opt.client_id)
      record.refusal = "client_id";
    else if (p["redirect_uri"] != opt.redirect_uri)
      record.refusal = "redirect_uri";
    else if (p["code_challenge_method"] != "S256")
      record.refusal = "code_challenge_method";
    else if (p["code_challenge"].size() != 43)
      record.refusal = "code_challenge";
    else if (p["state"].size() != 22)
      record.refusal = "state";
    else if (p["nonce"].size() != 22)
      record.refusal = "nonce";
    else if (p["prompt"] != "select_account")
      record.refusal = "prompt";
    else if (scope.find(" openid ") == std::string::npos ||
             scope.find(" offline_access ") == std::string::npos ||
             scope.find(" profile ") == std::string::npos || scope.find(" email ") == std::string::npos ||
             scope.find(" " + aud_scope + " ") == std::string::npos)
      record.refusal = "scope";
    (void)has;
    Knobs k = knobs();
    {
      std::lock_guard lock(im->mutex);
      im->authorizations.push_back(record);
    }
    if (!record.refusal.empty()) {
      res.status = 400;
      res.set_content("invalid " + record.refusal, "text/plain");
      return;
    }
    std::string location = opt.redirect_uri + "?";
    if (k.authorize_error) {
      location += "error=" + query_escape(*k.authorize_error);
      if (k.authorize_error_description)
        location += "&error_description=" + query_escape(*k.authorize_error_description);
      location += "&state=" + p["state"];
    } else {
      std::string code = random_text(16);
      {
        std::lock_guard lock(im->mutex);
        im->codes[code] = {p["code_challenge"], p["redirect_uri"], p["nonce"], p["client_id"]};
      }
      location += "code=" + code + "&state=" + query_escape(p["state"]);
    }
    res.status = 302;
    res.set_header("Location", location);
  });

  srv.Post("/oauth/v2/token", [this, im, opt, count](const httplib::Request& req, httplib::Response& res) {
    count("/oauth/v2/token");
    TokenRecord record{params_of(req), 0, false};
    auto p = record.params;
    Knobs k = knobs();
    auto oauth_error = [&](int status, const std::string& code) {
      res.status = status;
      res.set_content(json{{"error", code}, {"error_description", "fake provider: " + code}}.dump(),
                      "application/json");
    };
    auto answer_tokens = [&](const std::string& nonce, bool with_id_token) {
      json body = {{"access_token", access_token(k.access_token_lifetime_s)},
                   {"token_type", "Bearer"},
                   {"expires_in", k.access_token_lifetime_s}};
      if (!k.omit_refresh_token) {
        std::string refresh = random_text(24);
        std::lock_guard lock(im->mutex);
        im->refresh_tokens.insert(refresh);
        body["refresh_token"] = refresh;
      }
      if (with_id_token && !k.omit_id_token) {
        json claims = k.user_claims;
        claims["iss"] = k.id_token_issuer.value_or(issuer());
        claims["sub"] = opt.subject;
        claims["aud"] = k.id_token_aud.value_or(json::array({opt.client_id, opt.project_id}));
        claims["azp"] = opt.client_id;
        claims["iat"] = now_s();
        claims["exp"] = now_s() + k.id_token_lifetime_s;
        claims["nonce"] = k.id_token_nonce.value_or(nonce);
        if (!k.id_token_without_at_hash) {
          std::string h = sha256(body["access_token"].get<std::string>()).substr(0, 16);
          claims["at_hash"] = b64url(k.id_token_bad_at_hash ? std::string(16, 'x') : h);
        }
        std::lock_guard lock(im->mutex);
        const Key& signer = k.id_token_signed_by_retired_key && im->retired ? *im->retired : im->key;
        if (k.id_token_hs256) {
          body["id_token"] = compact({{"alg", "HS256"}, {"typ", "JWT"}}, claims, [](const std::string& in) {
            unsigned char mac[32];
            unsigned int len = 0;
            HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(in.data()), in.size(), mac,
                 &len);
            return std::string(reinterpret_cast<char*>(mac), len);
          });
        } else {
          json header = {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", k.id_token_kid.value_or(signer.kid)}};
          body["id_token"] =
              compact(header, claims, [&](const std::string& in) { return rs256(signer, in); });
        }
      }
      res.status = 200;
      res.set_content(body.dump(), "application/json");
    };
    if (p["grant_type"] == "authorization_code") {
      Impl::CodeGrant grant;
      {
        std::lock_guard lock(im->mutex);
        auto it = im->codes.find(p["code"]);
        if (it != im->codes.end()) {
          grant = it->second;
          im->codes.erase(it);
        }
      }
      if (grant.challenge.empty() || p["redirect_uri"] != grant.redirect_uri ||
          p["client_id"] != grant.client_id) {
        oauth_error(400, "invalid_grant");
      } else if (b64url(sha256(p["code_verifier"])) != grant.challenge) {
        oauth_error(400, "invalid_grant");
      } else {
        record.pkce_passed = true;
        answer_tokens(grant.nonce, true);
      }
    } else if (p["grant_type"] == "refresh_token") {
      bool known;
      {
        std::lock_guard lock(im->mutex);
        known = im->refresh_tokens.count(p["refresh_token"]) != 0;
        if (known && k.rotate_refresh_token && !k.refresh_error && k.refresh_status == 0)
          im->refresh_tokens.erase(p["refresh_token"]);
      }
      if (k.refresh_status != 0) {
        res.status = k.refresh_status;
        res.set_content("unavailable", "text/plain");
      } else if (k.refresh_error) {
        oauth_error(400, *k.refresh_error);
      } else if (!known || p["client_id"] != opt.client_id) {
        oauth_error(400, "invalid_grant");
      } else {
        if (!k.rotate_refresh_token) k.omit_refresh_token = true;
        answer_tokens("", false);
      }
    } else {
      oauth_error(400, "unsupported_grant_type");
    }
    record.status = res.status;
    std::lock_guard lock(im->mutex);
    im->tokens.push_back(std::move(record));
  });

  port_ = srv.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake identity provider could not bind");
  impl_->thread = std::thread([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeIdp::~FakeIdp() {
  impl_->owned->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

std::string FakeIdp::issuer() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void FakeIdp::update(const std::function<void(Knobs&)>& change) {
  std::lock_guard lock(impl_->mutex);
  change(impl_->knobs);
}

Knobs FakeIdp::knobs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->knobs;
}

void FakeIdp::rotate_keys() {
  Key fresh = new_key();
  std::lock_guard lock(impl_->mutex);
  impl_->retired = impl_->key;
  impl_->key = std::move(fresh);
}

std::string FakeIdp::issue_refresh_token() {
  std::string token = random_text(24);
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_tokens.insert(token);
  return token;
}

std::string FakeIdp::sign(const json& claims) const {
  Key key;
  {
    std::lock_guard lock(impl_->mutex);
    key = impl_->key;
  }
  return compact({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", key.kid}}, claims,
                 [&](const std::string& in) { return rs256(key, in); });
}

std::string FakeIdp::access_token(std::int64_t lifetime_s) const {
  return sign({{"iss", issuer()},
               {"sub", options_.subject},
               {"aud", json::array({options_.client_id, options_.project_id})},
               {"iat", now_s()},
               {"exp", now_s() + lifetime_s},
               {"jti", random_text(8)}});
}

std::vector<AuthorizeRecord> FakeIdp::authorizations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->authorizations;
}

std::vector<TokenRecord> FakeIdp::token_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokens;
}

std::size_t FakeIdp::requests_to(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string send_raw(int port, const std::string& bytes, int wait_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string follow_authorization(const std::string& authorization_url, const std::string& ca_file) {
  // libcurl, as a browser would: the Location header exactly as sent (cpp-httplib's client decodes it).
  CURL* curl = curl_easy_init();
  long status = 0;
  char* location = nullptr;
  std::string body;
  auto on_body = +[](char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_URL, authorization_url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  std::string redirect = location != nullptr ? location : "";
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return std::string("authorization request failed: ") + curl_easy_strerror(code);
  if (status != 302) return "authorization answered " + std::to_string(status) + ": " + body;
  const std::string prefix = "http://127.0.0.1:";
  if (!redirect.starts_with(prefix)) return "unexpected redirect " + redirect;
  auto slash = redirect.find('/', prefix.size());
  int port = std::stoi(redirect.substr(prefix.size(), slash - prefix.size()));
  return send_raw(port, "GET " + redirect.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

}  // namespace vantrel_test::fake_idp
