// How a password lock keeps its password: never the text itself, only a salted, deliberately slow
// Argon2id hash of it (libsodium's `crypto_pwhash_str` at its interactive limits), so that nobody who
// can read the profile (its store, the daemon's answers, a synced copy) learns a password someone
// else typed. A password arrives in clear (the page sends what was typed) and is hashed once, when
// the daemon takes the profile in; an unlock checks the typed text against the hash.
//
// Threads: any. Hashing and checking each take about 64 MiB and a tenth of a second; they run one at
// a time in the process, so several at once cost time, not memory. Callers keep them out of locks
// that other work waits on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shared/runtime/error.h"

namespace vantrel_core::password_hash {

// What a password lock's stored text is.
enum class PasswordForm : std::uint8_t {
  // A password as typed, not hashed yet (an incoming edit, or a store written before hashing).
  Clear = 0,
  // An Argon2id hash within the limits this version checks.
  Hash = 1,
  // Looks like a hash ("$argon2" at the start) but is malformed, of another kind, or asks for more
  // memory or passes than this version spends on one check.
  UnusableHash = 2,
};

PasswordForm password_form(std::string_view stored);

// A fresh salted hash of `clear`. Fails only when the memory for it cannot be had.
vantrel_runtime::Result<std::string> hash_password(std::string_view clear);

// Whether `typed` is the password `stored` stands for: checked against the hash for a hash,
// compared in constant time for a clear value, never for an unusable hash.
bool password_matches(std::string_view stored, std::string_view typed);

// The text a refusal of an unusable hash carries.
inline constexpr std::string_view kUnusableHash =
    "This password lock's stored hash is not one this version of Vantrel can check";

}  // namespace vantrel_core::password_hash
