#include "core/locks/password_hash.h"

#include <sodium.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/locks/lock_validation.h"

namespace vantrel_core::password_hash {
namespace {

// libsodium's interactive limits: 2 passes over 64 MiB.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr std::size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
// The most a stored hash may ask of one check: libsodium's moderate limits (3 passes over 256 MiB), so
// that a later raise of the limits still checks here, and a hand-made hash cannot exhaust the daemon.
constexpr std::uint64_t kMaxMemoryKiB = crypto_pwhash_MEMLIMIT_MODERATE / 1024;
constexpr std::uint64_t kMaxPasses = crypto_pwhash_OPSLIMIT_MODERATE;

constexpr std::string_view kPrefix = "$argon2id$v=19$";

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no random source: no salt can be drawn safely
    return true;
  }();
  (void)ready;
}

// One hash or check at a time in the process: each holds its whole memory cost while it runs.
std::mutex& work_mutex() {
  static std::mutex m;
  return m;
}

// The value of `key=` in a parameter list "m=65536,t=2,p=1".
std::optional<std::uint64_t> parameter(std::string_view params, std::string_view key) {
  std::size_t at = 0;
  while (at <= params.size()) {
    std::size_t comma = params.find(',', at);
    std::string_view item =
        params.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (item.size() > key.size() + 1 && item.starts_with(key) && item[key.size()] == '=') {
      std::uint64_t v = 0;
      auto digits = item.substr(key.size() + 1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
      return v;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return std::nullopt;
}

bool usable_hash(std::string_view stored) {
  if (stored.size() >= crypto_pwhash_STRBYTES || !stored.starts_with(kPrefix)) return false;
  if (stored.find('\0') != std::string_view::npos) return false;
  std::string_view rest = stored.substr(kPrefix.size());
  std::string_view params = rest.substr(0, rest.find('$'));
  auto memory = parameter(params, "m");
  auto passes = parameter(params, "t");
  auto lanes = parameter(params, "p");
  if (!memory || !passes || !lanes || *memory > kMaxMemoryKiB || *passes > kMaxPasses || *lanes != 1)
    return false;
  ensure_sodium();
  const std::string terminated(stored);
  // -1: not a well-formed Argon2id hash string.
  return crypto_pwhash_str_needs_rehash(terminated.c_str(), kOpsLimit, kMemLimit) != -1;
}

}  // namespace

PasswordForm password_form(std::string_view stored) {
  if (!stored.starts_with("$argon2")) return PasswordForm::Clear;
  return usable_hash(stored) ? PasswordForm::Hash : PasswordForm::UnusableHash;
}

vantrel_runtime::Result<std::string> hash_password(std::string_view clear) {
  ensure_sodium();
  char out[crypto_pwhash_STRBYTES];
  int rc;
  {
    std::lock_guard lock(work_mutex());
    rc = crypto_pwhash_str(out, clear.data(), clear.size(), kOpsLimit, kMemLimit);
  }
  if (rc != 0) return vantrel_runtime::fail("the password could not be hashed: not enough memory");
  std::string hash(out);
  sodium_memzero(out, sizeof out);
  return hash;
}

bool password_matches(std::string_view stored, std::string_view typed) {
  switch (password_form(stored)) {
    case PasswordForm::Clear:
      return lock_policy::secrets_equal(typed, stored);
    case PasswordForm::UnusableHash:
      return false;
    case PasswordForm::Hash:
      break;
  }
  const std::string terminated(stored);
  std::lock_guard lock(work_mutex());
  return crypto_pwhash_str_verify(terminated.c_str(), typed.data(), typed.size()) == 0;
}

}  // namespace vantrel_core::password_hash
