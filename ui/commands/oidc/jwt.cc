#include "ui/commands/oidc/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <memory>

#include "shared/runtime/base64.h"
#include "shared/runtime/try.h"

namespace vantrel_ui_commands::oidc::jwt {
namespace {

namespace rt = vantrel_runtime;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

Bn bignum_of(const std::string& bytes) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                      nullptr));
}

rt::Result<Pkey> rsa_key(std::string_view n_b64, std::string_view e_b64) {
  auto n = b64url_decode(n_b64);
  auto e = b64url_decode(e_b64);
  if (!n || !e || n->empty() || e->empty() || n->size() > 2048) return rt::fail("invalid RSA key");
  Bn bn_n = bignum_of(*n);
  Bn bn_e = bignum_of(*e);
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()))
    return rt::fail("invalid RSA key");
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || raw == nullptr)
    return rt::fail("invalid RSA key");
  return Pkey(raw);
}

rt::Result<rt::Json> decode_object(std::string_view part) {
  auto bytes = VANTREL_TRY(b64url_decode(part));
  rt::ParseOptions options;
  options.with_position = false;
  auto value = VANTREL_TRY(rt::parse_strict(bytes, options));
  if (!value.is_object()) return rt::fail("not a JSON object");
  return value;
}

}  // namespace

rt::Result<Parts> split(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return rt::fail("not a JWT");
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return rt::fail("not a JWT");
  Parts p;
  p.header = token.substr(0, first);
  p.payload = token.substr(first + 1, second - first - 1);
  p.signature = token.substr(second + 1);
  p.signing_input = token.substr(0, second);
  return p;
}

rt::Result<std::string> b64url_decode(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return rt::base64_decode_string(text, rt::kBase64Url);
  return rt::base64_decode_string(text, rt::kBase64UrlNoPad);
}

std::string b64url_encode(std::string_view bytes) {
  return rt::base64_encode(bytes, rt::kBase64UrlNoPad);
}

rt::Result<rt::Json> decode_header(std::string_view token) {
  auto parts = VANTREL_TRY(split(token));
  return decode_object(parts.header);
}

rt::Result<rt::Json> decode_payload(std::string_view token) {
  auto parts = VANTREL_TRY(split(token));
  return decode_object(parts.payload);
}

rt::Result<std::optional<std::int64_t>> exp_claim(std::string_view token) {
  auto payload = VANTREL_TRY(decode_payload(token));
  auto it = payload.find("exp");
  if (it == payload.end() || it->is_null()) return std::optional<std::int64_t>();
  if (it->is_number_integer()) return std::optional<std::int64_t>(it->get<std::int64_t>());
  if (it->is_number_unsigned()) return rt::fail("exp out of range");
  return rt::fail("exp is not an integer");
}

rt::Result<void> verify_rs256(std::string_view token, std::string_view n_b64, std::string_view e_b64) {
  auto parts = VANTREL_TRY(split(token));
  auto key = VANTREL_TRY(rsa_key(n_b64, e_b64));
  auto signature = b64url_decode(parts.signature);
  if (!signature) return rt::fail("invalid signature");
  MdCtx md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0)
    return rt::fail("invalid RSA key");
  const int ok = EVP_DigestVerify(
      md.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(parts.signing_input.data()), parts.signing_input.size());
  if (ok != 1) return rt::fail("invalid signature");
  return {};
}

std::string sha256(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string at_hash_of(std::string_view access_token) {
  return b64url_encode(sha256(access_token).substr(0, 16));
}

}  // namespace vantrel_ui_commands::oidc::jwt
