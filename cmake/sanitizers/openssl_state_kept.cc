// Linked into every program of the AddressSanitizer trees.
//
// OpenSSL frees its registry of per-thread state (each thread's error queue and random generators)
// in an exit handler, while gRPC's threads and the main thread still hold their state: the leak check,
// which runs after every other exit handler, then finds that state unreachable and reports it as
// leaked. Keeping the registry until the process is gone leaves it reachable, so the check still sees
// every real leak, ours or OpenSSL's, without a suppression.
#include <openssl/crypto.h>

namespace {

// Before any other OpenSSL call: the first initialisation decides whether the exit handler is set.
__attribute__((constructor(101))) void keep_openssl_state_until_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
