// Whose code a file is. This system has no code signatures; what stands for the system's own signed
// code is a file owned by root, writable by no one else, under one of the system's program prefixes.
// Every other file is unsigned: anyone could have made it.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint {

struct SystemCode {
  bool operator==(const SystemCode&) const = default;
};
struct Unsigned {
  bool operator==(const Unsigned&) const = default;
};
struct Undetermined {
  std::string_view reason;
  bool operator==(const Undetermined&) const = default;
};
using Signer = std::variant<SystemCode, Unsigned, Undetermined>;
std::string_view signer_label(const Signer& s);  // "system", "unsigned", "unknown"

// Why a file's signer cannot be told.
inline constexpr std::string_view kPathNotRepresentable = "path not representable";
inline constexpr std::string_view kNoCodeObject = "no code object at this path";
inline constexpr std::string_view kCodeUnreadable = "the code could not be read";
inline constexpr std::string_view kNothingVerifies = "code-signing requirements did not compile";

// Whether a file (by its canonical path and metadata) is the system's own code. Injectable: tests run
// as root, so every file they make is root-owned.
using SystemCodeCheck = std::function<bool(const fs::path& canonical, const struct stat& st)>;
bool is_system_code(const fs::path& canonical, const struct stat& st);

// The signer of `path`: Undetermined when it is not an absolute path (kPathNotRepresentable), names
// no regular file (kNoCodeObject) or cannot be looked at (kCodeUnreadable). With `contents` (a
// running process's view of its executable, readable even once the file is deleted) the metadata is
// taken from there and `path` is the absolute path the file had.
Signer signer_of(const fs::path& path, const SystemCodeCheck& check, const fs::path* contents = nullptr);

// Sorts an executable into a signer class.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual Signer verify(const fs::path& path, const fs::path* contents) const = 0;
};

// This machine's verifier: the system's own code, or unsigned.
class SystemCodeVerifier final : public SignatureVerifier {
 public:
  explicit SystemCodeVerifier(SystemCodeCheck check) : check_(std::move(check)) {}
  Signer verify(const fs::path& path, const fs::path* contents) const override {
    return signer_of(path, check_, contents);
  }

 private:
  SystemCodeCheck check_;
};

// Used when no verifier can be built: every answer is Undetermined, so every fingerprint match is
// spared.
class NothingVerifies final : public SignatureVerifier {
 public:
  Signer verify(const fs::path&, const fs::path*) const override { return Undetermined{kNothingVerifies}; }
};

// Remembers the verifier's answer per file version and path, so each is verified once.
class SignerCache {
 public:
  explicit SignerCache(std::shared_ptr<const SignatureVerifier> verifier) : verifier_(std::move(verifier)) {}
  Signer signer_of(const fs::path& path, const fs::path* contents = nullptr);
  // The number of verifications actually run.
  std::uint64_t verified() const { return verified_.load(); }

 private:
  std::shared_ptr<const SignatureVerifier> verifier_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::array<std::uint64_t, 5>>, Signer> answers_;
  std::atomic<std::uint64_t> verified_{0};
};

}  // namespace vantrel_daemon_executor::app_fingerprint
