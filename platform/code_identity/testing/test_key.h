// The key pair the tests sign copies with (from a fixed seed; never a release key).
#pragma once

#include "platform/code_identity/manifest.h"

namespace vantrel_platform::code_identity::testing {

struct KeyPair {
  PublicKey public_key{};
  SecretKey secret_key{};
};

// seed_byte picks one of several distinct test keys.
KeyPair test_key(unsigned char seed_byte = 7);

}  // namespace vantrel_platform::code_identity::testing
