#include "ui/commands/oidc/id_token.h"

#include <algorithm>

#include "shared/runtime/try.h"
#include "ui/commands/oidc/config.h"
#include "ui/commands/oidc/jwt.h"

namespace vantrel_ui_commands::oidc {
namespace {

namespace rt = vantrel_runtime;

std::optional<std::string> string_of(const rt::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Jwk {
  std::string kty;
  std::optional<std::string> kid, n, e;
};

rt::Result<std::vector<Jwk>> read_jwks(const rt::Json& doc) {
  if (!doc.is_object()) return rt::fail("parse JWKS");
  auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_array()) return rt::fail("parse JWKS");
  std::vector<Jwk> out;
  for (const auto& key : *keys) {
    if (!key.is_object()) return rt::fail("parse JWKS");
    auto kty = key.find("kty");
    if (kty == key.end() || !kty->is_string()) return rt::fail("parse JWKS");
    Jwk k;
    k.kty = kty->get<std::string>();
    for (auto [name, slot] : {std::pair{"kid", &k.kid}, std::pair{"n", &k.n}, std::pair{"e", &k.e}}) {
      auto it = key.find(name);
      if (it == key.end() || it->is_null()) continue;
      if (!it->is_string()) return rt::fail("parse JWKS");
      *slot = it->get<std::string>();
    }
    out.push_back(std::move(k));
  }
  return out;
}

// "{text}" shown as a quoted string, the way the key id appears in the no-key message.
std::string json_quoted(const std::string& text) {
  return rt::dump_json(rt::Json(text));
}

bool only(std::string_view s, auto pred) {
  return std::all_of(s.begin(), s.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

bool looks_like_identifier(const std::string& text) {
  auto at = text.find('@');
  if (at != std::string::npos) {
    auto domain = std::string_view(text).substr(at + 1);
    if (domain.find('.') != std::string_view::npos && !domain.starts_with('.')) return true;
  }
  if (text.size() >= 6 && only(text, [](unsigned char c) { return c >= '0' && c <= '9'; })) return true;
  if (text.size() >= 20 && only(text, [](unsigned char c) { return std::isalnum(c) != 0 && c < 0x80; }) &&
      std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  return false;
}

}  // namespace

rt::Result<void> verify_id_token_signature(HttpClient& http, const std::string& jwks_uri,
                                           std::string_view id_token) {
  auto header = jwt::decode_header(id_token);
  if (!header) return rt::fail("decode ID token header");
  auto alg = string_of(*header, "alg");
  if (alg != "RS256")
    return rt::fail("unexpected ID token signing algorithm " + alg.value_or("(none)") + " (expected RS256)");
  auto kid = string_of(*header, "kid");

  HttpRequest request;
  request.url = jwks_uri;
  auto answer = traced_send(http, request);
  if (!answer) return rt::fail("fetch JWKS");
  if (answer->status >= 400) return rt::fail("JWKS endpoint returned an error");
  rt::ParseOptions options;
  options.with_position = false;
  auto doc = rt::parse_strict(answer->body, options);
  if (!doc) return rt::fail("parse JWKS");
  auto keys = VANTREL_TRY(read_jwks(*doc));

  std::vector<const Jwk*> candidates;
  if (kid)
    for (const auto& k : keys)
      if (k.kid == kid) candidates.push_back(&k);
  if (candidates.empty())
    for (const auto& k : keys)
      if (k.kty == "RSA") candidates.push_back(&k);
  if (candidates.empty()) return rt::fail("JWKS contained no RSA keys to verify the ID token");
  for (const Jwk* k : candidates) {
    if (!k->n || !k->e) continue;
    if (jwt::verify_rs256(id_token, *k->n, *k->e)) return {};
  }
  return rt::fail("no JWKS key validates the ID token signature (kid=" +
                  (kid ? json_quoted(*kid) : std::string("none")) + ")");
}

rt::Result<rt::Json> verify_id_token_claims(std::string_view id_token, const ClaimsCheck& check) {
  auto failed = [](std::string why) { return rt::fail("ID token verification failed: " + why); };
  auto claims = jwt::decode_payload(id_token);
  if (!claims) return failed("failed to parse the ID token payload: " + claims.error().message);
  auto iss = string_of(*claims, "iss");
  if (iss != check.issuer)
    return failed("invalid issuer: expected `" + check.issuer + "`, found `" + iss.value_or("") + "`");
  bool audience = false;
  if (auto aud = claims->find("aud"); aud != claims->end()) {
    if (aud->is_string()) audience = aud->get<std::string>() == check.client_id;
    if (aud->is_array())
      for (const auto& a : *aud)
        audience = audience || (a.is_string() && a.get<std::string>() == check.client_id);
  }
  if (!audience) return failed("invalid audiences: `" + check.client_id + "` is not a trusted audience");
  auto exp = claims->find("exp");
  if (exp == claims->end() || !exp->is_number_integer()) return failed("missing or invalid `exp` claim");
  if (check.now_unix >= exp->get<std::int64_t>()) return failed("ID token expired");
  auto nonce = string_of(*claims, "nonce");
  if (!nonce) return failed("missing nonce claim");
  if (*nonce != check.nonce) return failed("nonce mismatch");
  return std::move(*claims);
}

rt::Result<void> check_at_hash(std::string_view id_token, std::string_view access_token) {
  auto claims = jwt::decode_payload(id_token);
  if (!claims) return {};
  auto at_hash = string_of(*claims, "at_hash");
  if (!at_hash) return {};
  if (*at_hash != jwt::at_hash_of(access_token))
    return rt::fail("access token hash does not match ID token claim");
  return {};
}

std::optional<std::string> display_name_from_id_token(const rt::Json& claims) {
  auto claim = [&](const char* key) -> std::optional<std::string> {
    auto v = string_of(claims, key);
    if (!v) return std::nullopt;
    auto t = trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
  };
  std::optional<std::string> chosen;
  auto given = claim("given_name");
  auto family = claim("family_name");
  if (given && family)
    chosen = *given + " " + *family;
  else if (given || family)
    chosen = given ? given : family;
  else if (auto nick = claim("nickname"))
    chosen = nick;
  else if (auto user = claim("preferred_username"))
    chosen = user;
  else if (auto name = claim("name"))
    chosen = name;
  if (!chosen) return std::nullopt;
  auto text = trim(*chosen);
  if (text.empty() || looks_like_identifier(text)) return std::nullopt;
  return text;
}

}  // namespace vantrel_ui_commands::oidc
