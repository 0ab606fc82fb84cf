// Whose code a file is. This system has no code signatures; what stands for the system's own signed
// code is a file owned by root, writable by no one else, under one of the system's program prefixes.
// Every other file is unsigned: anyone could have made it.
#pragma once

#include <functional>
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

inline constexpr std::string_view kNoSuchFile = "no such file";

// Whether a file (by its canonical path and metadata) is the system's own code. Injectable: tests run
// as root, so every file they make is root-owned.
using SystemCodeCheck = std::function<bool(const fs::path& canonical, const struct stat& st)>;
bool is_system_code(const fs::path& canonical, const struct stat& st);

// The signer of `path`: Undetermined "no such file" when it is not a regular file that can be found.
// With `contents` (a running process's view of its executable, readable even once the file is
// deleted) the metadata is taken from there and `path` is the absolute path the file had.
Signer signer_of(const fs::path& path, const SystemCodeCheck& check, const fs::path* contents = nullptr);

}  // namespace vantrel_daemon_executor::app_fingerprint
