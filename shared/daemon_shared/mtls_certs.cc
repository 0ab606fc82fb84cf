// Generation and verification of the per-install certificate set with OpenSSL 3.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "shared/daemon_shared/mtls_provision.h"
#include "shared/runtime/try.h"

namespace vantrel_daemon_shared::mtls_provision {
namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using OctPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

std::string ssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string out(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

struct Leaf {
  PkeyPtr key;
  X509Ptr cert;
};

enum class Role { Authority, ListenerAuthority, Server, Client };

// What distinguishes the three certificates: their subject and their extensions, in the order they are
// added. Everything else (key type, serial, validity, subject key identifier) is common.
struct NameEntry {
  const char* field;
  const char* value;
};
struct Extension {
  int nid;
  const char* value;
};
struct RoleSpec {
  std::span<const NameEntry> subject;
  std::span<const Extension> extensions;
};

constexpr NameEntry kAuthorityName[] = {{"CN", "Vantrel Per-Install CA"}, {"O", "Vantrel"}};
// The authority of a TCP listener's identity of the user's own (ours): a name of its own, so that a
// client trusting both authorities finds the right one for each server certificate (the leaves
// name their issuer only by its subject).
constexpr NameEntry kListenerAuthorityName[] = {{"CN", "Vantrel User Listener CA"}, {"O", "Vantrel"}};
constexpr NameEntry kServerName[] = {{"CN", "localhost"}};
constexpr NameEntry kClientName[] = {{"CN", "vantrel-client"}};
constexpr Extension kAuthorityExtensions[] = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "keyCertSign,cRLSign"},
};
constexpr Extension kServerExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "serverAuth,clientAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
};
constexpr Extension kClientExtensions[] = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "clientAuth"},
    {NID_subject_alt_name, "DNS:localhost"},
};

RoleSpec spec_of(Role role) {
  switch (role) {
    case Role::Authority:
      return {kAuthorityName, kAuthorityExtensions};
    case Role::ListenerAuthority:
      return {kListenerAuthorityName, kAuthorityExtensions};
    case Role::Server:
      return {kServerName, kServerExtensions};
    case Role::Client:
      return {kClientName, kClientExtensions};
  }
  return {kClientName, kClientExtensions};
}

vantrel_runtime::Result<void> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return vantrel_runtime::fail(ssl_error("certificate extension"));
  return {};
}

vantrel_runtime::Result<Leaf> make_cert(Role role, const Leaf* issuer) {
  Leaf out;
  out.key.reset(EVP_EC_gen("P-256"));
  if (!out.key) return vantrel_runtime::fail(ssl_error("P-256 key generation"));
  out.cert.reset(X509_new());
  X509* cert = out.cert.get();
  if (!cert || X509_set_version(cert, X509_VERSION_3) != 1 || X509_set_pubkey(cert, out.key.get()) != 1) {
    return vantrel_runtime::fail(ssl_error("certificate"));
  }

  // Serial and subject key identifier both come from the SHA-256 of the public key's encoded point.
  const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(cert);
  std::array<unsigned char, 32> digest{};
  unsigned int digest_len = 0;
  if (pub == nullptr ||
      EVP_Digest(pub->data, pub->length, digest.data(), &digest_len, EVP_sha256(), nullptr) != 1) {
    return vantrel_runtime::fail(ssl_error("public key digest"));
  }
  std::array<unsigned char, 20> serial_bytes{};
  std::copy(digest.begin(), digest.begin() + 20, serial_bytes.begin());
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes.data(), serial_bytes.size(), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return vantrel_runtime::fail(ssl_error("serial number"));
  }

  const RoleSpec spec = spec_of(role);
  X509_NAME* name = X509_get_subject_name(cert);
  for (const NameEntry& e : spec.subject) {
    if (X509_NAME_add_entry_by_txt(name, e.field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(e.value), -1, -1, 0) != 1) {
      return vantrel_runtime::fail(ssl_error("subject name"));
    }
  }
  X509* issuer_cert = issuer ? issuer->cert.get() : cert;
  EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)) != 1) {
    return vantrel_runtime::fail(ssl_error("issuer name"));
  }
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), "40960101000000Z") != 1) {
    return vantrel_runtime::fail(ssl_error("validity"));
  }

  OctPtr ski(ASN1_OCTET_STRING_new());
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), digest.data(), 20) != 1 ||
      X509_add1_ext_i2d(cert, NID_subject_key_identifier, ski.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return vantrel_runtime::fail(ssl_error("subject key identifier"));
  }
  for (const Extension& e : spec.extensions) {
    VANTREL_TRY_VOID(add_ext(cert, issuer_cert, e.nid, e.value));
  }
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) return vantrel_runtime::fail(ssl_error("signature"));
  return out;
}

vantrel_runtime::Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return vantrel_runtime::fail(ssl_error("PEM encoding"));
  return std::string(data, static_cast<std::size_t>(len));
}

vantrel_runtime::Result<std::string> cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    return vantrel_runtime::fail(ssl_error("PEM encoding"));
  return bio_text(bio.get());
}

vantrel_runtime::Result<std::string> key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return vantrel_runtime::fail(ssl_error("PEM encoding"));
  }
  return bio_text(bio.get());
}

X509Ptr parse_cert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

PkeyPtr parse_key(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  return PkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

vantrel_runtime::Result<void> verify_leaf(X509_STORE* store, X509* leaf, int purpose, std::string_view what) {
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, leaf, nullptr) != 1) {
    return vantrel_runtime::fail(ssl_error("verification context"));
  }
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return vantrel_runtime::fail(std::string(what) +
                                 " does not chain to ca.crt: " + X509_verify_cert_error_string(err));
  }
  return {};
}

}  // namespace

vantrel_runtime::Result<MtlsMaterial> generate_material() {
  auto ca = VANTREL_TRY(make_cert(Role::Authority, nullptr));
  auto server = VANTREL_TRY(make_cert(Role::Server, &ca));
  auto client = VANTREL_TRY(make_cert(Role::Client, &ca));
  MtlsMaterial m;
  for (auto [out, text] : {std::pair{&m.ca_cert, cert_pem(ca.cert.get())},
                           std::pair{&m.server_cert, cert_pem(server.cert.get())},
                           std::pair{&m.server_key, key_pem(server.key.get())},
                           std::pair{&m.client_cert, cert_pem(client.cert.get())},
                           std::pair{&m.client_key, key_pem(client.key.get())}}) {
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  // The authority's key goes out of scope here and is freed; it is never written anywhere.
  return m;
}

vantrel_runtime::Result<MtlsMaterial> generate_listener_identity() {
  auto ca = VANTREL_TRY(make_cert(Role::ListenerAuthority, nullptr));
  auto server = VANTREL_TRY(make_cert(Role::Server, &ca));
  MtlsMaterial m;
  for (auto [out, text] : {std::pair{&m.ca_cert, cert_pem(ca.cert.get())},
                           std::pair{&m.server_cert, cert_pem(server.cert.get())},
                           std::pair{&m.server_key, key_pem(server.key.get())}}) {
    if (!text) return std::unexpected(text.error());
    *out = std::move(*text);
  }
  return m;
}

namespace {

// A leaf, with the file names its errors name and the purpose it must serve.
struct LeafSpec {
  const std::string MtlsMaterial::*cert;
  const std::string MtlsMaterial::*key;
  std::string_view cert_name;
  std::string_view key_name;
  int purpose;
};
constexpr LeafSpec kServerLeaf{&MtlsMaterial::server_cert, &MtlsMaterial::server_key, "server.crt",
                               "server.key", X509_PURPOSE_SSL_SERVER};
constexpr LeafSpec kClientLeaf{&MtlsMaterial::client_cert, &MtlsMaterial::client_key, "client.crt",
                               "client.key", X509_PURPOSE_SSL_CLIENT};
constexpr std::array<LeafSpec, 2> kBothLeaves{kServerLeaf, kClientLeaf};
constexpr std::array<LeafSpec, 1> kClientOnly{kClientLeaf};
constexpr std::array<LeafSpec, 1> kServerOnly{kServerLeaf};

// Checks the authority, then every leaf of `leaves`: each parses, chains to the authority with its
// purpose, and its key matches its certificate. Errors come in that order across the leaves.
vantrel_runtime::Result<void> verify_leaves(const MtlsMaterial& m, std::span<const LeafSpec> leaves) {
  X509Ptr ca = parse_cert(m.ca_cert);
  std::vector<X509Ptr> certs;
  std::vector<PkeyPtr> keys;
  for (const LeafSpec& leaf : leaves) {
    certs.push_back(parse_cert(m.*(leaf.cert)));
    keys.push_back(parse_key(m.*(leaf.key)));
  }
  ERR_clear_error();
  if (!ca) return vantrel_runtime::fail("ca.crt is not a PEM certificate");
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (!certs[i])
      return vantrel_runtime::fail(std::string(leaves[i].cert_name) + " is not a PEM certificate");
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (!keys[i]) return vantrel_runtime::fail(std::string(leaves[i].key_name) + " is not a PEM private key");
  }
  if (X509_check_ca(ca.get()) == 0) return vantrel_runtime::fail("ca.crt is not a certificate authority");

  StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), ca.get()) != 1) {
    return vantrel_runtime::fail(ssl_error("trust store"));
  }
  if (auto r = verify_leaf(store.get(), ca.get(), X509_PURPOSE_ANY, "ca.crt"); !r) return r;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (auto r = verify_leaf(store.get(), certs[i].get(), leaves[i].purpose, leaves[i].cert_name); !r)
      return r;
  }
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    if (X509_check_private_key(certs[i].get(), keys[i].get()) != 1) {
      ERR_clear_error();
      return vantrel_runtime::fail(std::string(leaves[i].key_name) + " does not match " +
                                   std::string(leaves[i].cert_name));
    }
  }
  return {};
}

}  // namespace

vantrel_runtime::Result<void> verify(const MtlsMaterial& m) {
  return verify_leaves(m, kBothLeaves);
}

vantrel_runtime::Result<void> verify_client(const MtlsMaterial& m) {
  return verify_leaves(m, kClientOnly);
}

vantrel_runtime::Result<void> verify_server(const MtlsMaterial& m) {
  return verify_leaves(m, kServerOnly);
}

}  // namespace vantrel_daemon_shared::mtls_provision
