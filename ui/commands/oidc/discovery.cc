#include "ui/commands/oidc/discovery.h"

#include "shared/runtime/try.h"
#include "ui/commands/oidc/config.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;

bool json_content_type(const std::string& value) {
  auto semi = value.find(';');
  auto media = trim(value.substr(0, semi));
  for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media == "application/json";
}

rt::Result<rt::Json> fetch_json(HttpClient& http, const std::string& url) {
  HttpRequest request;
  request.url = url;
  request.headers = {{"accept", "application/json"}};
  auto answer = VANTREL_TRY(traced_send(http, request));
  if (answer.status != 200) return rt::fail("server returned status " + std::to_string(answer.status));
  if (!json_content_type(answer.header("content-type"))) return rt::fail("unexpected content type");
  rt::ParseOptions options;
  options.with_position = false;
  auto doc = VANTREL_TRY(rt::parse_strict(answer.body, options));
  if (!doc.is_object()) return rt::fail("not a JSON object");
  return doc;
}

rt::Result<std::string> string_member(const rt::Json& doc, const char* key, bool required) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (required) return rt::fail(std::string("missing field `") + key + "`");
    return std::string();
  }
  if (!it->is_string()) return rt::fail(std::string("invalid field `") + key + "`");
  return it->get<std::string>();
}

rt::Result<ProviderMetadata> fetch(HttpClient& http, const std::string& issuer) {
  auto doc = VANTREL_TRY(fetch_json(http, issuer + "/.well-known/openid-configuration"));
  ProviderMetadata m;
  m.issuer = VANTREL_TRY(string_member(doc, "issuer", true));
  m.authorization_endpoint = VANTREL_TRY(string_member(doc, "authorization_endpoint", true));
  m.token_endpoint = VANTREL_TRY(string_member(doc, "token_endpoint", false));
  m.jwks_uri = VANTREL_TRY(string_member(doc, "jwks_uri", true));
  if (m.issuer != issuer)
    return rt::fail("unexpected issuer URI `" + m.issuer + "` (expected `" + issuer + "`)");
  if (!is_http_url(m.jwks_uri) || !is_http_url(m.authorization_endpoint) ||
      (!m.token_endpoint.empty() && !is_http_url(m.token_endpoint)))
    return rt::fail("invalid endpoint URL in the metadata");
  m.jwks = VANTREL_TRY(fetch_json(http, m.jwks_uri));
  auto keys = m.jwks.find("keys");
  if (keys == m.jwks.end() || !keys->is_array()) return rt::fail("invalid JSON Web Key Set");
  return m;
}

}  // namespace

bool is_http_url(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("https://"))
    rest = text.substr(8);
  else if (text.starts_with("http://"))
    rest = text.substr(7);
  else
    return false;
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  if (authority.empty()) return false;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

rt::Result<Discovered> discover(HttpClient& http) {
  auto config = oidc_config();
  if (!is_http_url(config.issuer)) return rt::fail("invalid issuer URL");
  auto metadata = fetch(http, config.issuer);
  // The provider asked is named, and where another one is set.
  if (!metadata)
    return rt::fail("OpenID Connect discovery failed at " + config.issuer + ": " + metadata.error().message +
                    " (an administrator sets another identity provider in " +
                    std::string(kSignInSettingsFile) + ")");
  return Discovered{std::move(*metadata), config.client_id};
}

}  // namespace vantrel_ui_commands::oidc
