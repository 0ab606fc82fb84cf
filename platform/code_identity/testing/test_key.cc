#include "platform/code_identity/testing/test_key.h"

#include <sodium.h>

#include <cstdlib>

namespace vantrel_platform::code_identity::testing {

KeyPair test_key(unsigned char seed_byte) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(seed_byte + i);
  KeyPair k;
  crypto_sign_seed_keypair(k.public_key.data(), k.secret_key.data(), seed);
  return k;
}

}  // namespace vantrel_platform::code_identity::testing
