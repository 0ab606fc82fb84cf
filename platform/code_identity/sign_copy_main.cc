// vantrel-sign-copy SEED_FILE FOLDER: writes FOLDER's manifest and its signature with the key whose
// 32-byte seed is in SEED_FILE (for release builds and `make install`; the seed never enters the
// tree) and prints the key's name. vantrel-sign-copy --public-key SEED_FILE prints the public key
// in hex.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/code_identity/manifest.h"
#include "shared/runtime/stream_read.h"

namespace ci = vantrel_platform::code_identity;

int main(int argc, char** argv) {
  const bool public_only = argc == 3 && std::string(argv[1]) == "--public-key";
  if (argc != 3) {
    std::fprintf(stderr, "usage: vantrel-sign-copy SEED_FILE FOLDER | --public-key SEED_FILE\n");
    return 2;
  }
  std::ifstream in(public_only ? argv[2] : argv[1], std::ios::binary);
  const std::string seed = vantrel_runtime::read_rest(in, crypto_sign_SEEDBYTES + 1).value_or("");
  if (seed.size() != crypto_sign_SEEDBYTES || sodium_init() < 0) {
    std::fprintf(stderr, "the seed file must hold exactly %d bytes\n", crypto_sign_SEEDBYTES);
    return 1;
  }
  ci::PublicKey pk{};
  ci::SecretKey sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), reinterpret_cast<const unsigned char*>(seed.data()));
  if (public_only) {
    sodium_memzero(sk.data(), sk.size());
    for (auto b : pk) std::printf("%02x", b);
    std::printf("\n");
    return 0;
  }
  if (auto r = ci::sign_folder(argv[2], sk); !r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  sodium_memzero(sk.data(), sk.size());
  std::printf("%s\n", ci::key_id(pk).c_str());
  return 0;
}
