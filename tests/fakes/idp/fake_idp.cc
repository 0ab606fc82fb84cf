#include "tests/fakes/idp/fake_idp.h"

#include <httplib.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "shared/daemon_shared/mtls_provision.h"

namespace vantrel_test::fake_idp {
namespace {

std::string temp_file(const std::string& stem, const std::string& text) {
  static int n = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".pem");
  std::ofstream(path) << text;
  return path.string();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> decode_form(const std::string& body) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= body.size()) {
    const auto end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const auto eq = pair.find('=');
    if (!pair.empty())
      out[form_decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : form_decode(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

}  // namespace

struct FakeIdp::Impl {
  std::unique_ptr<httplib::Server> server;
  mutable std::mutex mutex;
  std::string client_id = "vantrel-desktop";
  std::string refresh_token = "refresh-1";
  std::function<std::string()> factory = [] { return std::string("access-token"); };
  bool rotate = false;
  int rotations = 0;
  std::optional<std::string> discovery_issuer;
  std::optional<std::string> discovery_endpoint;
  std::deque<Scripted> scripted;
  std::vector<std::string> raw;
  int discovery_calls = 0;
  std::string cert_file, key_file;
};

FakeIdp::FakeIdp() : FakeIdp(Options{}) {}

FakeIdp::FakeIdp(Options options) : impl_(std::make_unique<Impl>()), tls_(options.tls) {
  if (tls_) {
    auto material = vantrel_daemon_shared::mtls_provision::generate_material();
    if (!material) throw std::runtime_error("fake idp: " + material.error().message);
    ca_file_ = temp_file("vantrel-idp-ca", material->ca_cert);
    impl_->cert_file = temp_file("vantrel-idp-cert", material->server_cert);
    impl_->key_file = temp_file("vantrel-idp-key", material->server_key);
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->cert_file.c_str(), impl_->key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  Impl* impl = impl_.get();
  impl->server->Get("/.well-known/openid-configuration",
                    [this, impl](const httplib::Request&, httplib::Response& res) {
                      std::lock_guard lock(impl->mutex);
                      ++impl->discovery_calls;
                      nlohmann::json doc;
                      doc["issuer"] = impl->discovery_issuer.value_or(issuer());
                      doc["token_endpoint"] = impl->discovery_endpoint.value_or(issuer() + "/token");
                      doc["authorization_endpoint"] = issuer() + "/authorize";
                      doc["jwks_uri"] = issuer() + "/jwks";
                      res.set_content(doc.dump(), "application/json");
                    });
  impl->server->Post("/token", [impl](const httplib::Request& req, httplib::Response& res) {
    std::optional<Scripted> next;
    std::function<std::string()> factory;
    {
      std::lock_guard lock(impl->mutex);
      impl->raw.push_back(req.body);
      if (!impl->scripted.empty()) {
        next = impl->scripted.front();
        impl->scripted.pop_front();
      }
      factory = impl->factory;
    }
    if (next) {
      if (next->delay.count() > 0) std::this_thread::sleep_for(next->delay);
      res.status = next->status;
      res.set_content(next->body, "application/json");
      return;
    }
    const auto form = decode_form(req.body);
    auto get = [&](const char* key) {
      auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    std::lock_guard lock(impl->mutex);
    if (req.get_header_value("Content-Type") != "application/x-www-form-urlencoded" ||
        get("grant_type") != "refresh_token") {
      res.status = 400;
      res.set_content(R"({"error":"unsupported_grant_type"})", "application/json");
      return;
    }
    if (get("client_id") != impl->client_id) {
      res.status = 401;
      res.set_content(R"({"error":"invalid_client"})", "application/json");
      return;
    }
    if (get("refresh_token") != impl->refresh_token) {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant"})", "application/json");
      return;
    }
    nlohmann::json answer;
    answer["access_token"] = factory();
    answer["token_type"] = "Bearer";
    answer["expires_in"] = 3600;
    if (impl->rotate) {
      impl->refresh_token = "refresh-rotated-" + std::to_string(++impl->rotations);
      answer["refresh_token"] = impl->refresh_token;
    }
    res.set_content(answer.dump(), "application/json");
  });
  port_ = impl_->server->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([impl] { impl->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeIdp::~FakeIdp() {
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
  for (const auto& f : {ca_file_, impl_->cert_file, impl_->key_file})
    if (!f.empty()) ::unlink(f.c_str());
}

std::string FakeIdp::issuer() const {
  return tls_ ? "https://localhost:" + std::to_string(port_) : "http://127.0.0.1:" + std::to_string(port_);
}

void FakeIdp::set_client_id(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->client_id = std::move(id);
}
void FakeIdp::set_refresh_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->refresh_token = std::move(token);
}
std::string FakeIdp::refresh_token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->refresh_token;
}
void FakeIdp::set_token_factory(std::function<std::string()> factory) {
  std::lock_guard lock(impl_->mutex);
  impl_->factory = std::move(factory);
}
void FakeIdp::set_rotate(bool rotate) {
  std::lock_guard lock(impl_->mutex);
  impl_->rotate = rotate;
}
void FakeIdp::set_discovery(std::optional<std::string> issuer, std::optional<std::string> token_endpoint) {
  std::lock_guard lock(impl_->mutex);
  impl_->discovery_issuer = std::move(issuer);
  impl_->discovery_endpoint = std::move(token_endpoint);
}
void FakeIdp::answer_next(Scripted answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted.push_back(std::move(answer));
}
std::vector<std::map<std::string, std::string>> FakeIdp::grants() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& body : impl_->raw) out.push_back(decode_form(body));
  return out;
}
std::vector<std::string> FakeIdp::raw_grants() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->raw;
}
int FakeIdp::discovery_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->discovery_calls;
}

}  // namespace vantrel_test::fake_idp
