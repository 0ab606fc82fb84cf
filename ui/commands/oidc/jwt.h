// The JWT helpers of the sign-in: splitting a compact token, reading its header and payload without
// any check, the RS256 signature check against a key given by its JWK modulus and exponent, the
// access-token hash of an ID token, and the expiry claim.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"
#include "shared/runtime/strict_json.h"

namespace vantrel_ui_commands::oidc::jwt {

struct Parts {
  std::string_view header;         // base64url, as in the token
  std::string_view payload;        // base64url
  std::string_view signature;      // base64url
  std::string_view signing_input;  // "header.payload"
};

// The three dot-separated parts; fails unless there are exactly three.
vantrel_runtime::Result<Parts> split(std::string_view token);

// URL-safe base64, with or without padding (JWTs leave it out; some writers keep it).
vantrel_runtime::Result<std::string> b64url_decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);

// The decoded header or payload as a JSON object (strict reader, duplicate keys refused).
vantrel_runtime::Result<vantrel_runtime::Json> decode_header(std::string_view token);
vantrel_runtime::Result<vantrel_runtime::Json> decode_payload(std::string_view token);

// The "exp" claim: absent when the payload has none; an error when the payload cannot be read or
// "exp" is not an integer.
vantrel_runtime::Result<std::optional<std::int64_t>> exp_claim(std::string_view token);

// Checks the RSASSA-PKCS1-v1_5 SHA-256 signature of `token` with the RSA key (n, e) given in
// URL-safe base64. Errors: the key cannot be built ("invalid RSA key"), or the signature does not
// verify ("invalid signature").
vantrel_runtime::Result<void> verify_rs256(std::string_view token, std::string_view n_b64,
                                           std::string_view e_b64);

// at_hash of an access token: the first 16 bytes of its SHA-256, URL-safe base64 without padding.
std::string at_hash_of(std::string_view access_token);

// SHA-256 of `text`, raw bytes.
std::string sha256(std::string_view text);

}  // namespace vantrel_ui_commands::oidc::jwt
