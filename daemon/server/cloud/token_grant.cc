// The refresh-token grant (see token_grant.h).
#include "daemon/server/cloud/token_grant.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "shared/runtime/strict_json.h"
#include "shared/runtime/unicode.h"
#include "sync/cloud_endpoint.h"

namespace vantrel_daemon_server::token_grant {
namespace {

using sync_credential::SyncCredential;

RenewError transient(std::string detail) {
  return RenewError{RenewError::Kind::Transient, std::move(detail)};
}

std::string trimmed(std::string_view text) {
  return std::string(vantrel_runtime::trim_white_space(text));
}

// An OAuth error code as it may appear in a text: RFC 6749 codes are short printable words; anything
// else from the server is not repeated.
std::string error_code_text(std::string_view error) {
  if (error.size() > 64) return "(an unreadable error code)";
  for (const unsigned char c : error)
    if (c < 0x21 || c > 0x7e || c == '"' || c == '\\') return "(an unreadable error code)";
  return std::string(error);
}

std::optional<std::string> member(const vantrel_runtime::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Answer {
  long status = 0;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* into) {
  auto* body = static_cast<std::string*>(into);
  constexpr std::size_t kLimit = 1 << 20;  // a token answer is small; more is not read
  if (body->size() + size * count > kLimit) return 0;
  body->append(data, size * count);
  return size * count;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request; the libcurl error text on failure (never the body sent).
std::expected<Answer, std::string> request(const std::string& url, const std::string* form) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return std::unexpected(std::string("could not start an HTTP client"));
  Answer answer;
  char error[CURL_ERROR_SIZE] = {0};
  const std::string roots =
      vantrel_sync::client::tls_roots_file(vantrel_sync::client::is_development_build(),
                                           [](const char* name) -> std::optional<std::string> {
                                             const char* v = std::getenv(name);
                                             if (!v) return std::nullopt;
                                             return std::string(v);
                                           })
          .string();
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, roots.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
  headers.reset(curl_slist_append(headers.release(), "Accept: application/json"));
  if (form) {
    headers.reset(curl_slist_append(headers.release(), "Content-Type: application/x-www-form-urlencoded"));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  const CURLcode done = curl_easy_perform(c);
  if (done != CURLE_OK) return std::unexpected(std::string(error[0] ? error : curl_easy_strerror(done)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string RenewError::text() const {
  return kind == Kind::Rejected ? "the sign-in server refused the credential: " + detail
                                : "could not renew the sync token: " + detail;
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string grant_body(const SyncCredential& credential) {
  std::string body = "grant_type=refresh_token&refresh_token=" + form_encode(credential.refresh_token) +
                     "&client_id=" + form_encode(credential.client_id);
  if (!credential.scopes.empty()) {
    std::string joined;
    for (const auto& s : credential.scopes) joined += (joined.empty() ? "" : " ") + s;
    body += "&scope=" + form_encode(joined);
  }
  return body;
}

RenewOutcome parse_token_response(std::uint16_t status, std::string_view body) {
  std::optional<std::string> access, refresh, error;
  if (auto doc = vantrel_runtime::parse_strict(body); doc && doc->is_object()) {
    access = member(*doc, "access_token");
    refresh = member(*doc, "refresh_token");
    error = member(*doc, "error");
  }
  const std::string error_text = error.value_or(std::string());
  std::string code = trimmed(error_text);
  for (auto& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (code == "invalid_grant")
    return std::unexpected(RenewError{RenewError::Kind::Rejected, error_code_text(error_text)});
  if (status >= 200 && status <= 299 && access && !trimmed(*access).empty()) {
    Renewed out{trimmed(*access), std::nullopt};
    if (refresh && !trimmed(*refresh).empty()) out.refresh_token = trimmed(*refresh);
    return out;
  }
  if (!error_text.empty())
    return std::unexpected(transient("the token endpoint answered " + std::to_string(status) + ": " +
                                     error_code_text(error_text)));
  return std::unexpected(
      transient("the token endpoint answered " + std::to_string(status) + " without an access token"));
}

RenewOutcome HttpTokenEndpoint::renew(const SyncCredential& credential) {
  auto discovered = request(credential.issuer + "/.well-known/openid-configuration", nullptr);
  if (!discovered) return std::unexpected(transient("sign-in discovery failed: " + discovered.error()));
  if (discovered->status >= 400)
    return std::unexpected(
        transient("sign-in discovery failed: the server answered " + std::to_string(discovered->status)));
  auto doc = vantrel_runtime::parse_strict(discovered->body);
  if (!doc || !doc->is_object())
    return std::unexpected(transient("the sign-in server's discovery document has no token endpoint: " +
                                     (doc ? std::string("not a JSON object") : doc.error().message)));
  auto endpoint = member(*doc, "token_endpoint");
  if (!endpoint)
    return std::unexpected(transient(
        "the sign-in server's discovery document has no token endpoint: \"token_endpoint\" is missing "
        "or not a string"));
  // The document must be the credential's own server's: another issuer could name any token endpoint.
  auto issuer = member(*doc, "issuer");
  if (!issuer || without_trailing_slashes(trimmed(*issuer)) != credential.issuer)
    return std::unexpected(
        transient("the sign-in server's discovery document names another issuer than the "
                  "credential's (" +
                  credential.issuer + ")"));
  if (auto trusted = sync_credential::endpoint_is_trusted(*endpoint); !trusted)
    return std::unexpected(transient(std::move(trusted.error())));
  const std::string body = grant_body(credential);
  auto granted = request(*endpoint, &body);
  if (!granted) return std::unexpected(transient("token request failed: " + granted.error()));
  return parse_token_response(static_cast<std::uint16_t>(granted->status), granted->body);
}

}  // namespace vantrel_daemon_server::token_grant
